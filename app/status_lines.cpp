#include "status_lines.h"

#include "resource_ids.h"
#include "status_labels.h"
#include "status_texts.h"

namespace {

constexpr int kControlOf[] = {IDC_FILE_STATUS, IDC_FILE_SIZE, IDC_CRC,     IDC_CONN_STATUS,
                              IDC_CONN_DETAIL, IDC_SEGMENTS,  IDC_ACTIVITY};

bool IsBlank(const std::string& text) {
    return text.find_first_not_of(' ') == std::string::npos;
}

}  // namespace

StatusLines::StatusLines(FILE* out, std::function<void()> beforeLine)
    : m_out(out), m_beforeLine(std::move(beforeLine)) {
    // What the form shows when it opens; none of it is printed.
    m_texts = {kNoFileOpenText, "", "", kSelectModeText, "", kZeroSegmentsText, kIdleText};
    m_shown = m_texts;
}

void StatusLines::Set(StatusLine line, std::string text) {
    m_texts[static_cast<size_t>(line)] = std::move(text);
}

void StatusLines::Show() {
    for (size_t i = 0; i < kLines; ++i) {
        if (m_texts[i] == m_shown[i]) continue;
        m_shown[i] = m_texts[i];
        if (IsBlank(m_texts[i]) || m_out == nullptr) continue;
        if (m_beforeLine) m_beforeLine();
        // A closed output (| head) fails the write and nothing else: the work goes on.
        std::fprintf(m_out, "%s %s\n", StatusLabelOf(kControlOf[i]), m_texts[i].c_str());
        std::fflush(m_out);
    }
}

void StatusLines::Put(StatusLine line, std::string text) {
    Set(line, std::move(text));
    Show();
}

const std::string& StatusLines::Text(StatusLine line) const {
    return m_texts[static_cast<size_t>(line)];
}
