// What a screen reader gets from the main window beyond each control's own
// text: the heading each status line stands under (both ways), the window's
// kind, and an alert naming the line that tells how work ended.
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleInterface>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "about_dlg.h"
#include "accessibility.h"
#include "app_globals.h"
#include "dialog_window.h"
#include "exchange_session.h"
#include "form_test_support.h"
#include "quiet_peer.h"
#include "socket_layer.h"
#include "status_texts.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// A missing interface gives "(none)", so it shows up as a wrong name in a failed comparison
// instead of a crash.
std::string NameOf(QAccessibleInterface* iface) {
    return iface != nullptr ? iface->text(QAccessible::Name).toStdString() : std::string("(none)");
}

// Collects the accessible names of the objects that stand in the given relation to the widget.
// Asking a status line for Label gives its headings; asking a heading for Labelled gives the lines
// under it. The order is whatever the interface reports, so callers with several names sort before
// comparing.
std::vector<std::string> Related(QWidget* widget, QAccessible::Relation relation) {
    std::vector<std::string> names;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    for (const auto& [other, how] : iface->relations(relation)) {
        if (how == relation) names.push_back(NameOf(other));
    }
    return names;
}

// Every alert sent while alive, with the text its object's accessible name
// held when the alert went out (what a reader would read). The layer hands
// them over itself: under the offscreen platform no assistive technology is
// active, and Qt drops accessibility events before an update handler sees them.
struct Alert {
    // Compared by address with the widget of the line expected to be alerted.
    QObject* object;
    std::string name;
};

class AlertRecorder {
public:
    // The hook keeps this recorder's address, so the recorder must stay where it is while the hook
    // is set, and the destructor takes the hook away before the address goes stale. The name is
    // copied out during the call, because the line's text may change afterwards.
    AlertRecorder() {
        SetAlertHook([this](QAccessibleEvent* event) {
            EXPECT_EQ(event->type(), QAccessible::Alert);
            m_alerts.push_back({event->object(), NameOf(event->accessibleInterface())});
        });
    }
    ~AlertRecorder() { SetAlertHook(nullptr); }
    const std::vector<Alert>& Alerts() const { return m_alerts; }

private:
    std::vector<Alert> m_alerts;
};

class Accessibility : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running side by side out of each other's
        // files.
        m_dir = fs::temp_directory_path() / ("mendle_accessibility_" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        // The mode is a global that outlives a dialog, so it is put back to -1 before and after
        // each test; otherwise the choice made in one test would be the starting state of the
        // next.
        g_mode = -1;
    }
    void TearDown() override {
        fs::remove_all(m_dir);
        g_mode = -1;
    }
    fs::path m_dir;
};

}  // namespace

// Checks the relation from both ends with one table. The first loop gives each line a text of its
// own and looks up its headings; the second turns the table round and looks up the lines of each
// heading. The second loop relies on the texts set by the first, since they are what tells the
// lines apart by name.
TEST_F(Accessibility, EveryStatusLineIsLabelledByTheHeadingItStandsUnder) {
    struct Case {
        int line;
        std::vector<std::string> headings;
    };
    // The headings of a line are listed in sorted order, because the labels found are sorted
    // before the comparison. For IDC_CRC the longer heading comes first: after "CRC-32" a blank
    // sorts before a colon.
    const Case cases[] = {
        {IDC_CONN_STATUS, {"Connection Status:"}},
        {IDC_CONN_DETAIL, {"Connection Status:"}},
        {IDC_FILE_STATUS, {"File Status:"}},
        {IDC_FILE_SIZE, {"File Status:"}},
        {IDC_SEGMENTS, {"No.of Segments:"}},
        {IDC_ACTIVITY, {"CRC-32 Calc / Transfer Status:"}},
        {IDC_CRC, {"CRC-32 Calc / Transfer Status:", "CRC-32:"}},
        {IDC_SUMMARY, {"CRC-32 Calc / Transfer Status:"}},
    };
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        for (const auto& [line, headings] : cases) {
            QWidget* widget = dlg.ControlWidget(line);
            dlg.SetDlgItemText(line, "line " + std::to_string(line));
            EXPECT_EQ(NameOf(QAccessible::queryAccessibleInterface(widget)), "line " + std::to_string(line))
                << "the line's own text stays its name";
            std::vector<std::string> labels = Related(widget, QAccessible::Label);
            std::sort(labels.begin(), labels.end());
            EXPECT_EQ(labels, headings) << line;
        }
        // And the other way: each heading is the label for exactly its lines.
        for (const char* heading : {"Connection Status:", "File Status:", "No.of Segments:", "CRC-32:",
                                    "CRC-32 Calc / Transfer Status:"}) {
            // For "CRC-32 Calc / Transfer Status:" this gathers the names of IDC_ACTIVITY, IDC_CRC
            // and IDC_SUMMARY; for "CRC-32:" that of IDC_CRC alone.
            std::vector<std::string> expected;
            for (const auto& [line, headings] : cases) {
                if (std::find(headings.begin(), headings.end(), heading) != headings.end())
                    expected.push_back("line " + std::to_string(line));
            }
            // Headings are found by their text among the window's children, so a reworded heading
            // ends the test at the assertion below.
            QWidget* label = nullptr;
            for (QWidget* child : dlg.Window()->findChildren<QWidget*>()) {
                if (auto* statik = dynamic_cast<StaticTextWidget*>(child);
                    statik && statik->WholeText() == QLatin1String(heading))
                    label = child;
            }
            ASSERT_NE(label, nullptr) << heading;
            std::vector<std::string> lines = Related(label, QAccessible::Labelled);
            // Both lists are sorted as text, not by number, which is enough as long as both are
            // treated alike.
            std::sort(lines.begin(), lines.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(lines, expected) << heading;
        }
        // Headings that name an edit keep naming it the way a mnemonic does.
        for (const char* heading : {"File:", "Address:", "Port:", "BlockSize (KB)"}) {
            QWidget* label = nullptr;
            for (QWidget* child : dlg.Window()->findChildren<QWidget*>()) {
                // Here the caption goes through StripMnemonic first, unlike the status headings
                // above, which are compared as they stand.
                if (auto* statik = dynamic_cast<StaticTextWidget*>(child);
                    statik && StripMnemonic(statik->WholeText()) == QLatin1String(heading))
                    label = child;
            }
            ASSERT_NE(label, nullptr) << heading;
            // The edit's own accessible name is the heading's text, so one entry equal to the
            // heading proves both the relation and the name, and that no other control is tied to
            // it.
            EXPECT_EQ(Related(label, QAccessible::Labelled), std::vector<std::string>{heading}) << heading;
        }
        EXPECT_EQ(Related(dlg.ControlWidget(IDC_PORT), QAccessible::Label),
                  std::vector<std::string>{"Port:"});
    });
}

TEST_F(Accessibility, TheMainWindowIsAFrameAndTheAboutBoxADialog) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dlg.Window());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->role(), QAccessible::Window);
        EXPECT_EQ(NameOf(window), "Mendle");
        // The About box runs nested inside the main window's run, so it is queried while the main
        // dialog still exists.
        CAboutDlg about;
        RunInDialog(about, [&] {
            QAccessibleInterface* box = QAccessible::queryAccessibleInterface(about.Window());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->role(), QAccessible::Dialog);
        });
    });
}

// Runs each way that work can end here against fresh files, a fresh dialog and a fresh recorder.
// Each must give exactly one alert, on the line that tells the outcome, with that line's text
// already in place, and the announcer must show the same text.
TEST_F(Accessibility, TheEndOfWorkIsAlertedWithTheLineThatTellsIt) {
    const fs::path good = m_dir / "good.bin";
    const fs::path bad = m_dir / "bad.bin";
    std::vector<char> goodBytes = Pattern(40000, 5);
    std::vector<char> badBytes = goodBytes;
    // Flipping one bit changes the byte whatever the pattern put there. The sizes stay equal, so
    // the two files differ in content at a single place.
    badBytes[20000] ^= 1;
    const fs::path missing = m_dir / "missing.bin";

    struct Case {
        const char* what;
        // A failed ASSERT inside an act returns from that act only; the checks in the loop below
        // still run.
        std::function<void(CMendleDlg&)> act;  // leaves the work ended
        int line;
        // An empty text stands for one known only after the run, which is then read from IDC_CRC.
        std::string text;  // what the line says when the alert goes out
    };
    const Case cases[] = {
        {"Connect without a file name",
         [](CMendleDlg& dlg) {
             Click(dlg, IDC_CLIENT);
             Edit(dlg, IDC_FILE_PATH)->clear();
             Click(dlg, IDC_START);
         },
         IDC_CONN_STATUS, kClientNoFileNameText},
        {"Connect to a port where nobody listens",
         [&](CMendleDlg& dlg) {
             Click(dlg, IDC_CLIENT);
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(bad.string()));
             Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
             Edit(dlg, IDC_PORT)->setText(QString::number(FreePort()));
             ASSERT_TRUE(ClickAndWait(dlg, IDC_START));
         },
         IDC_CONN_STATUS, kCannotConnectText},
        {"a repair to its end",
         [&](CMendleDlg& dlg) {
             const int port = FreePort();
             // The socket listens before the client is started, so the connection attempt finds
             // the port open even if the serving side has not reached its accept yet.
             SOCKET listening = OpenListeningSocket(static_cast<uint16_t>(port));
             ASSERT_NE(listening, -1);
             auto server = ServeOneExchange(listening, good.string(), static_cast<int64_t>(goodBytes.size()));
             Click(dlg, IDC_CLIENT);
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(bad.string()));
             Edit(dlg, IDC_ADDRESS)->setText(QStringLiteral("127.0.0.1"));
             Edit(dlg, IDC_PORT)->setText(QString::number(port));
             ASSERT_TRUE(ClickAndWait(dlg, IDC_START));
             // get() waits for the serving side to finish, so the listening socket is closed only
             // when the exchange no longer needs it.
             EXPECT_EQ(server.get().end, ExchangeEnd::Completed);
             CloseSocket(listening);
         },
         IDC_CONN_STATUS, kCompletedText},
        {"Calc CRC-32 to its end",
         [&](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(good.string()));
             ASSERT_TRUE(ClickAndWait(dlg, IDC_CALC_CRC));
         },
         IDC_CRC, ""},
        {"Check Stats of a missing file",
         [&](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(missing.string()));
             Click(dlg, IDC_CHECK_STATS);
         },
         IDC_FILE_STATUS, kCannotOpenFileText},
        {"Calc CRC-32 of a missing file",
         [&](CMendleDlg& dlg) {
             Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(missing.string()));
             ASSERT_TRUE(ClickAndWait(dlg, IDC_CALC_CRC));
         },
         IDC_FILE_STATUS, kCannotOpenFileText},
    };
    for (const auto& [what, act, line, text] : cases) {
        // Both files are written anew for each case, so a repaired bad.bin does not carry over
        // into the next one.
        Write(good, goodBytes);
        Write(bad, badBytes);
        CMendleDlg dlg;
        RunInDialog(dlg, [&] {
            // Set up inside the run and before the act, so what is counted is what the act causes;
            // it goes out of scope before the dialog does.
            AlertRecorder recorder;
            act(dlg);
            // The alert may arrive after the act has returned, so it is waited for.
            ASSERT_TRUE(WaitUntil([&] { return !recorder.Alerts().empty(); }, 10000)) << what << ": no alert";
            // Whatever else follows at once comes too.
            QApplication::processEvents();
            // A second alert would fail the case as surely as none. The assertion also guards the
            // call to front() below.
            ASSERT_EQ(recorder.Alerts().size(), 1u) << what;
            const Alert& alert = recorder.Alerts().front();
            EXPECT_EQ(alert.object, dlg.ControlWidget(line)) << what << ": alerted " << alert.name;
            // The checksum's own text is its value; the line has it by the time it is read.
            const std::string expected = text.empty() ? Text(dlg, IDC_CRC) : text;
            EXPECT_FALSE(expected.empty()) << what;
            EXPECT_EQ(alert.name, expected) << what;
            // What reaches a reader over AT-SPI: the window's notification, shown with that text.
            auto* announcer = dlg.Window()->findChild<QWidget*>(QStringLiteral("announcer"));
            // The announcer is found by its object name, so giving the widget another name makes
            // every case stop here.
            ASSERT_NE(announcer, nullptr) << what;
            EXPECT_TRUE(announcer->isVisible()) << what;
            QAccessibleInterface* notification = QAccessible::queryAccessibleInterface(announcer);
            EXPECT_EQ(notification->role(), QAccessible::Notification) << what;
            EXPECT_EQ(NameOf(notification), expected) << what;
        });
    }
}

TEST_F(Accessibility, NothingIsAlertedWhileWorkRunsOrAfterAFileIsCheckedWell) {
    const fs::path good = m_dir / "good.bin";
    Write(good, Pattern(5000, 3));
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        // One recorder spans the file check and the server's start, so the single check for
        // emptiness below covers both.
        AlertRecorder recorder;
        Edit(dlg, IDC_FILE_PATH)->setText(QString::fromStdString(good.string()));
        Click(dlg, IDC_CHECK_STATS);
        // A server waiting for its client: running work says nothing until it ends.
        Click(dlg, IDC_SERVER);
        Edit(dlg, IDC_PORT)->setText(QString::number(FreePort()));
        Click(dlg, IDC_START);
        // Waiting for the started text makes sure the server is really running when the alerts are
        // counted; an earlier look could pass before any work had begun.
        ASSERT_TRUE(WaitUntil([&] { return Text(dlg, IDC_CONN_STATUS) == kServerStartedText; }));
        QApplication::processEvents();
        // The message after << is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(recorder.Alerts().empty()) << recorder.Alerts().front().name;
        ASSERT_TRUE(ClickAndWait(dlg, IDC_START));  // Stop
        // The alert that follows the stop also shows that the recorder was listening all along,
        // which gives the empty list above its meaning.
        ASSERT_TRUE(WaitUntil([&] { return !recorder.Alerts().empty(); }));
        EXPECT_EQ(recorder.Alerts().front().object, dlg.ControlWidget(IDC_CONN_STATUS));
    });
}

// Drives the radios through their accessibility action instead of a click and checks that the rest
// of the form follows: the start button's caption and the global mode, 0 for client and 1 for
// server.
TEST_F(Accessibility, TheModeRadiosActOnAReadersToggleAsOnAClick) {
    CMendleDlg dlg;
    RunInDialog(dlg, [&] {
        struct Step {
            int radio;
            const char* caption;  // the start button's, once the mode is set
        };
        // The steps go from no mode to client, then to server and back, so each radio is also
        // toggled while the other one is set.
        for (const auto& [radio, caption] :
             {Step{IDC_CLIENT, "Connect"}, Step{IDC_SERVER, "Start Server"}, Step{IDC_CLIENT, "Connect"}}) {
            QAccessibleActionInterface* actions =
                QAccessible::queryAccessibleInterface(dlg.ControlWidget(radio))->actionInterface();
            ASSERT_NE(actions, nullptr);
            ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
            actions->doAction(QAccessibleActionInterface::toggleAction());
            // The caption is polled, since the change may need a turn of the event loop; the mode
            // is read only once the caption has changed.
            ASSERT_TRUE(WaitUntil([&] { return Text(dlg, IDC_START) == caption; })) << Text(dlg, IDC_START);
            EXPECT_EQ(g_mode, radio == IDC_CLIENT ? 0 : 1);
        }
    });
}
