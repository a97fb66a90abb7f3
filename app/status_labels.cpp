/*
 * Looks up a control's id in a constant map built on the first call; several ids share one label,
 * so their text is repeated in the map.
 */
#include "status_labels.h"

#include <map>

#include "resource_ids.h"

const char* StatusLabelOf(int controlId) {
    static const std::map<int, const char*> labels = {
        {IDC_CONN_STATUS, "Connection Status:"},     {IDC_CONN_DETAIL, "Connection Status:"},
        {IDC_FILE_STATUS, "File Status:"},           {IDC_FILE_SIZE, "File Status:"},
        {IDC_SEGMENTS, "No.of Segments:"},           {IDC_ACTIVITY, "CRC-32 Calc / Transfer Status:"},
        {IDC_CRC, "CRC-32 Calc / Transfer Status:"},
    };
    const auto it = labels.find(controlId);
    return it == labels.end() ? nullptr : it->second;
}
