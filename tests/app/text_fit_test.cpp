// Every text that either dialog can show fits its control at the dialog's own
// font: template captions, start-button captions and every status text, with
// the widest values their numbers can take.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "about_dlg.h"
#include "version.h"
#include "dialog_templates.h"
#include "dialog_window.h"
#include "gui_test_support.h"
#include "mendle_dlg.h"
#include "resource_ids.h"
#include "widgets.h"

namespace {

struct TextCase {
    int dialog;  // template number
    int id;      // control number; IDC_STATIC: the template's label or frame with this text
    const char* text;
};

// Numbers filled in: sizes up to a 5 GiB file, block counts up to 2^24, ports
// up to 10000, the widest dotted IPv4 address, a file name of 12 capitals and
// digits (8.3). A longer host or file name can be cut at the line's end: its
// edit shows it whole.
constexpr int kMain = IDD_MENDLE_DIALOG;
constexpr int kAbout = IDD_ABOUTBOX;
const TextCase kCases[] = {
    // Template captions of the main dialog.
    {kMain, IDOK, "&Quit"},
    {kMain, IDC_CHECK_STATS, "C&heck Stats"},
    {kMain, IDC_CALC_CRC, "Calc C&RC-32"},
    {kMain, IDC_START, "Server/Client"},
    {kMain, IDC_STATIC, "&Address:"},
    {kMain, IDC_STATIC, "&Port:"},
    {kMain, IDC_STATIC, "&BlockSize (KB)"},
    {kMain, IDC_STATIC, "No.of Segments:"},
    {kMain, IDC_STATIC, "CRC-32:"},
    {kMain, IDC_CHOOSE_FILE, "..."},
    {kMain, IDC_ACTIVITY, "Idle"},
    {kMain, IDC_SERVER, "&Server"},
    {kMain, IDC_CLIENT, "&Client"},
    {kMain, IDC_STATIC, "&File:"},
    {kMain, IDC_STATIC, "Mode:"},
    {kMain, IDC_STATIC, "Setup:"},
    {kMain, IDC_STATIC, "Connection Status:"},
    {kMain, IDC_STATIC, "File Status:"},
    {kMain, IDC_STATIC, "CRC-32 Calc / Transfer Status:"},
    // The start button's captions.
    {kMain, IDC_START, "S&tart Server"},
    {kMain, IDC_START, "Co&nnect"},
    {kMain, IDC_START, "S&top"},
    // The About box.
    {kAbout, IDC_STATIC, "Mendle  Version:"},
    {kAbout, IDC_VERSION, "1.0006 "},
    {kAbout, IDC_STATIC, "A remote file fixing utility using CRC-32"},
    {kAbout, IDC_STATIC, "That is the protocol's version, which both sides must share."},
    {kAbout, IDC_STATIC, "Package version " MENDLE_VERSION " (mendle --version)"},
    {kAbout, IDC_STATIC, "Copyright 2026 The mendle developers. All rights reserved."},
    {kAbout, IDC_STATIC, "No licence to copy, modify or redistribute it is granted."},
    {kAbout, IDC_STATIC, "The manual: man mendle"},
    {kAbout, IDOK, "OK"},
    // Connection status.
    {kMain, IDC_CONN_STATUS, "Select Server or Client mode"},
    {kMain, IDC_CONN_STATUS, "Server Not Started. Click \"Start Server\""},
    {kMain, IDC_CONN_STATUS, "Not Connected. Enter an Address to a Server"},
    {kMain, IDC_CONN_STATUS, "ERROR: Select Server of Client"},
    {kMain, IDC_CONN_STATUS, "Not Connected. No Address Entered"},
    {kMain, IDC_CONN_STATUS, "Cannot Connect. Port is out of Range."},
    {kMain, IDC_CONN_STATUS, "Cannot Connect. Block size must be 1 to 1024 KB"},
    {kMain, IDC_CONN_STATUS, "Cannot Connect. Please Enter a Filename"},
    {kMain, IDC_CONN_STATUS, "Cannot Start. Please Enter a Filename"},
    {kMain, IDC_CONN_STATUS, "Attempting to Connect to \"localhost\"..."},
    {kMain, IDC_CONN_STATUS, "Attempting to Connect to \"255.255.255.255\"..."},
    {kMain, IDC_CONN_STATUS, "Connected."},
    {kMain, IDC_CONN_STATUS, "Cannot Connect. Invalid Socket..."},
    {kMain, IDC_CONN_STATUS, "Cannot Start Server. Invalid Socket..."},
    {kMain, IDC_CONN_STATUS, "Server Started. Waiting for a connection."},
    {kMain, IDC_CONN_STATUS, "Client Has Connected"},
    {kMain, IDC_CONN_STATUS, "Operation Completed Sucessfullty"},
    {kMain, IDC_CONN_STATUS, "Stopped. The client sent a block size outside 1-1024 KB"},
    {kMain, IDC_CONN_STATUS, "Stopped. The other side sent a message out of order"},
    {kMain, IDC_CONN_STATUS, "Stopped. The file could not be read"},
    {kMain, IDC_CONN_STATUS, "Stopped. The repaired file could not be written"},
    {kMain, IDC_CONN_STATUS, "Stopped. A received block did not match its checksum"},
    {kMain, IDC_CONN_STATUS, "Stopped. Too many blocks for this file"},
    {kMain, IDC_CONN_STATUS, "Connection Lost. Operation Not Completed"},
    {kMain, IDC_CONN_STATUS, "Stopped. Operation Not Completed"},
    {kMain, IDC_CONN_STATUS, "Not Connected. Check the File name"},
    {kMain, IDC_CONN_STATUS, "Server Not Started. Check the File name"},
    {kMain, IDC_CONN_STATUS, "Not Connected. Check the Port"},
    {kMain, IDC_CONN_STATUS, "Server Not Started. Check the Port"},
    {kMain, IDC_CONN_STATUS, "Not Connected. Check the BlockSize (KB)"},
    {kMain, IDC_CONN_STATUS, "Server Not Started. Check the BlockSize (KB)"},
    {kMain, IDC_CONN_STATUS, "Not Connected. Check the File and its size"},
    // Connection detail.
    {kMain, IDC_CONN_DETAIL, "Port must be in the range 1-10000"},
    {kMain, IDC_CONN_DETAIL, "ERROR: WinSock Could Not Start"},
    {kMain, IDC_CONN_DETAIL, "on port 10000"},
    {kMain, IDC_CONN_DETAIL, "Listening on all addresses, port 10000"},
    {kMain, IDC_CONN_DETAIL, "Listening on 255.255.255.255, port 10000"},
    {kMain, IDC_CONN_DETAIL, "connect 255.255.255.255:10000: timed out after 10 s"},
    {kMain, IDC_CONN_DETAIL, "connect 192.168.100.200:5198: Connection refused"},
    {kMain, IDC_CONN_DETAIL, "Connections Closed"},
    {kMain, IDC_CONN_DETAIL, "from 255.255.255.255"},
    {kMain, IDC_CONN_DETAIL, "Use a block size of at least 1024 KB"},
    {kMain, IDC_CONN_DETAIL, "No block size fits a file this large"},
    // File status.
    {kMain, IDC_FILE_STATUS, "No File Open"},
    {kMain, IDC_FILE_STATUS, "Please Enter a Filename"},
    {kMain, IDC_FILE_STATUS, "Cannot Open File"},
    {kMain, IDC_FILE_STATUS, "File DISK0001.IMG opened Sucessfully"},
    {kMain, IDC_FILE_STATUS, "File DISK0001.IMG opened."},
    // File size.
    {kMain, IDC_FILE_SIZE, "File Size is 1024 bytes"},
    {kMain, IDC_FILE_SIZE, "File Size is 1024.00 KB"},
    {kMain, IDC_FILE_SIZE, "File Size is 5120.00 MB"},
    // Segments.
    {kMain, IDC_SEGMENTS, "16777216 = 65536.00 KB of data"},
    {kMain, IDC_SEGMENTS, "Block size must be 1 to 1024 KB"},
    // Checksum and transfer activity.
    {kMain, IDC_ACTIVITY, "Calculating CRC-32"},
    {kMain, IDC_ACTIVITY, "CRC-32 Stopped"},
    {kMain, IDC_ACTIVITY, "Calculating CRC-32's"},
    {kMain, IDC_ACTIVITY, "Transferred 16777216 of 16777216"},
    // While blocks come: the count and its percent, and under the bar the bytes,
    // the rate and the time left, at their widest.
    {kMain, IDC_ACTIVITY, "Transferred 16777216 of 16777216 \u2013 100 %"},
    {kMain, IDC_SUMMARY, "1023.9 MiB of 1023.9 MiB, 1023.9 MiB/s, 59 min 59 s left"},
    {kMain, IDC_SUMMARY, "1023.9 MiB sent, 1023.9 MiB/s, 59 min 59 s left"},
    // After a completed exchange: the widest counts and sizes, under a minute.
    {kMain, IDC_SUMMARY, "Repaired 16,777,216 of 16,777,216 blocks (1023.9 MiB of 1023.9 MiB) in 59.9 s"},
    {kMain, IDC_SUMMARY, "Sent 16,777,216 of 16,777,216 blocks (1023.9 MiB of 1023.9 MiB) in 59 min 59 s"},
    // After a transfer that did not complete.
    {kMain, IDC_SUMMARY, "Not completed: 16,777,216 of 16,777,216 blocks repaired, run again for the rest"},
    {kMain, IDC_SUMMARY, "Stopped: 16,777,216 of 16,777,216 blocks repaired, run again for the rest"},
    {kMain, IDC_SUMMARY, "Not completed: 16,777,216 of 16,777,216 blocks sent"},
    // What a version or size stop found.
    {kMain, IDC_CONN_DETAIL, "The server does not speak version 1.0006"},
    {kMain, IDC_CONN_DETAIL, "The server cannot take files of 2 GB or more"},
    {kMain, IDC_CONN_DETAIL, "The server's copy is not 1099511627776 bytes long, as this file is"},
    {kMain, IDC_CONN_DETAIL, "The client spoke version 88888888, this server 1.0006"},
    {kMain, IDC_CONN_DETAIL, "The client's copy is 1099511627776 bytes, this file 1099511627776"},
    // Checksum: eight of the widest hexadecimal digit.
    {kMain, IDC_CRC, "DDDDDDDD"},
};

QStyleOptionButton ButtonOption(QAbstractButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.rect = button->rect();
    return option;
}

// The part of the control that the style draws the text into (it clips there).
QRect TextArea(QWidget* widget) {
    QStyle* style = widget->style();
    if (auto* push = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option = ButtonOption(push);
        if (push->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, push);
    }
    if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
        QStyleOptionButton option = ButtonOption(radio);
        return style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
    }
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        // The title's own rectangle grows with the text; the frame's edge cuts it.
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.rect = group->rect();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        QRect label = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        return QRect(label.left(), label.top(), group->width() - label.left(), label.height());
    }
    return qobject_cast<QLabel*>(widget)->contentsRect();
}

QWidget* TemplateWidget(CDialog& dialog, const char* latin1) {
    const QString text = QString::fromLatin1(latin1);
    for (QWidget* widget : dialog.Window()->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text() == text) return widget;
        if (auto* statik = dynamic_cast<StaticTextWidget*>(widget); statik && statik->WholeText() == text)
            return widget;
        if (auto* group = qobject_cast<QGroupBox*>(widget); group && group->title() == text) return widget;
    }
    return nullptr;
}

void CheckTexts(CDialog& dialog, int templateId) {
    for (const auto& [dialogId, id, text] : kCases) {
        if (dialogId != templateId) continue;
        QWidget* widget = id == IDC_STATIC ? TemplateWidget(dialog, text) : dialog.ControlWidget(id);
        ASSERT_NE(widget, nullptr) << id << " \"" << text << "\"";
        if (id != IDC_STATIC) dialog.SetDlgItemText(id, text);
        // A mnemonic mark is not drawn: the text is measured without it.
        const QString shown = StripMnemonic(QString::fromUtf8(text));
        ASSERT_EQ(WidgetText(widget), shown);
        const QFontMetrics metrics = widget->fontMetrics();
        ASSERT_EQ(widget->font(), dialog.Window()->font()) << "the dialog's font";
        const int needed = metrics.horizontalAdvance(shown);
        const QRect area = TextArea(widget);
        std::cout << id << " \"" << text << "\": " << needed << " of " << area.width() << " px\n";
        EXPECT_LE(needed, area.width())
            << id << " \"" << text << "\" is cut by " << needed - area.width() << " px";
        EXPECT_LE(metrics.height(), area.height()) << id << " \"" << text << "\"";
    }
}

// Every caption of a template has its line in the table.
void CheckTemplateCovered(const DialogTemplate& t) {
    for (const DialogControlTemplate& c : t.controls) {
        const bool shown =
            c.kind == ControlKind::PushButton || c.kind == ControlKind::DefPushButton ||
            c.kind == ControlKind::RadioButton || c.kind == ControlKind::GroupBox ||
            (c.kind == ControlKind::Static && c.id == IDC_STATIC) ||
            (c.kind == ControlKind::Static && std::string(c.text) != "Static" && c.text[0] != '\0');
        if (!shown) continue;
        bool listed = false;
        for (const auto& [dialogId, id, text] : kCases) {
            listed = listed || (dialogId == t.id && id == c.id && std::string(text) == c.text);
        }
        EXPECT_TRUE(listed) << t.id << ": " << c.id << " \"" << c.text << "\"";
    }
}

}  // namespace

TEST(TextFit, EveryTemplateCaptionHasALine) {
    CheckTemplateCovered(MainDialogTemplate());
    CheckTemplateCovered(AboutDialogTemplate());
}

// The dialogs follow the desktop's font size: every text fits at each. (At 6 pt the
// radios' captions lose a pixel: their round mark keeps its size.)
const qreal kDesktopPoints[] = {7, 8, 9, 10, 11, 12, 14, 16, 20, 24};

class DesktopFontSize : public ::testing::TestWithParam<qreal> {
protected:
    void SetUp() override {
        QFont font = m_was;
        font.setPointSizeF(GetParam());
        QApplication::setFont(font);
    }
    void TearDown() override { QApplication::setFont(m_was); }
    QFont m_was = QApplication::font();
};

TEST_P(DesktopFontSize, MainDialogTextsShowWhole) {
    CMendleDlg dialog;
    RunInDialog(dialog, [&] { CheckTexts(dialog, kMain); });
}

TEST_P(DesktopFontSize, AboutBoxTextsShowWhole) {
    CAboutDlg about;
    RunInDialog(about, [&] { CheckTexts(about, kAbout); });
}

INSTANTIATE_TEST_SUITE_P(TextFit, DesktopFontSize, ::testing::ValuesIn(kDesktopPoints),
                         [](const ::testing::TestParamInfo<qreal>& param) {
                             return std::to_string(static_cast<int>(param.param)) + "pt";
                         });
