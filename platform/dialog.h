#pragma once
// Modal dialogs made from templates, their data exchange and their system menu.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog_template.h"
#include "platform_defs.h"
#include "resources.h"
#include "wnd.h"

class QWidget;
class QRect;
class DialogWindow;
class CDataExchange;

// The items the dialog offers as its system menu.
class CMenu {
public:
    struct Item {
        unsigned flags;
        unsigned id;
        std::string text;
    };
    void AppendMenu(unsigned flags, unsigned id = 0, const std::string& text = {});
    const std::vector<Item>& Items() const { return m_items; }

private:
    std::vector<Item> m_items;
};

// Where a window stands and how large it is: its client area in screen
// pixels, as it stands when not maximized, and whether it is maximized.
struct WindowPlacement {
    int x = 0;
    int y = 0;
    int width = 0;  // 0: none known
    int height = 0;
    bool maximized = false;
};

class CDialog : public CWnd {
public:
    explicit CDialog(const DialogTemplate& dialogTemplate, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window, runs OnInitDialog and a modal loop on the calling
    // (GUI) thread until EndDialog; returns EndDialog's result.
    intptr_t DoModal();
    void EndDialog(int result);
    bool IsOpen() const { return m_window != nullptr && !m_ending; }

    // TRUE pulls the controls into the fields, FALSE pushes the fields into the
    // controls; from any thread, carried out as one unit on the GUI thread.
    bool UpdateData(bool saveAndValidate = true);
    // The control whose value the last pull refused; 0 when it took them all (GUI thread).
    int RefusedControl() const { return m_refusedControl; }

    CMenu* GetSystemMenu(bool revert);
    void SetIcon(HICON icon, bool big);
    const DialogTemplate& Template() const { return m_template; }

    // Sets a control's text as typing would (the edit reports the change);
    // presses a button or radio as a click would. GUI thread.
    void SetDlgItemText(int id, const std::string& text);
    void ClickDlgItem(int id);
    std::string GetDlgItemText(int id) const;
    bool IsDlgItemEnabled(int id) const;

    // The open window's placement; setting it keeps the window whole on a
    // screen and no smaller than its form (GUI thread, from OnInitDialog on).
    WindowPlacement GetWindowPlacement() const;
    void SetWindowPlacement(const WindowPlacement& placement);

    // What a control does, in a sentence: its tooltip and its description for
    // screen readers. An edit whose text is cut shows the whole text as its
    // tooltip instead, and its description again once the text fits (GUI thread).
    void SetDlgItemToolTip(int id, const std::string& text);
    // Keys ("Ctrl+Q") anywhere in the dialog send the command as a click of its button would.
    void AddCommandKeys(const std::string& keys, int id);

    // For screen readers (GUI thread): the static text of the template whose
    // text is heading (without its mnemonic mark) names control id; and the
    // control's text read out now as an alert, once the GUI thread is done
    // with what it is doing.
    void SetLabelledBy(int id, const std::string& heading);
    void NotifyAlert(int id);

    // Observers of what the window shows, for front ends without a screen:
    // every change of a control's text, and every move of a progress bar.
    using TextObserver = std::function<void(int id, const std::string& text)>;
    using ProgressObserver = std::function<void(int id, int lower, int upper, int pos)>;
    void SetTextObserver(TextObserver observer) { m_textObserver = std::move(observer); }
    void SetProgressObserver(ProgressObserver observer) { m_progressObserver = std::move(observer); }
    void NotifyTextChanged(QWidget* widget, const std::string& text);
    void NotifyProgress(QWidget* widget, int lower, int upper, int pos);

    // GUI thread only.
    QWidget* ControlWidget(int id) const;
    DialogWindow* Window() const {
        gui_bridge::AssertGuiThread();
        return m_window;
    }

    // Handlers. OnCommand and OnNotify return true when the message was handled.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();
    virtual void OnCancel();
    virtual bool OnCommand(int id, int code);
    virtual bool OnNotify(int id, NMUPDOWN* notify, long* result);
    virtual void OnSysCommand(unsigned id, long lParam);
    virtual void OnPaint() {}
    // Esc in the dialog: its cancel command. A main window may take it for nothing.
    virtual void OnEscapeKey() { DispatchCommand(IDCANCEL, BN_CLICKED); }
    // F1 in the dialog: nothing unless the dialog has help to offer.
    virtual void OnHelpKey() {}
    // After each move of one of the dialog's progress bars (GUI thread).
    virtual void OnProgressMoved(int id, int lower, int upper, int pos) {
        (void)id;
        (void)lower;
        (void)upper;
        (void)pos;
    }

    // A dialog whose frame resizes grows sideways at this column (dialog
    // units): a control that spans it widens with the window, one right of it
    // moves with the right edge, one left of it stays. Set before DoModal.
    void SetStretchColumn(int x) { m_stretchColumn = x; }
    // How far (dialog units) it widens at most; wider still, it stands in the middle.
    void SetStretchLimit(int cx) { m_stretchLimit = cx; }

    // The window's own handling of a system command: Close ends the dialog as Esc does.
    void DefaultSysCommand(unsigned id, long lParam);

    // Called by the window (GUI thread).
    void DispatchCommand(int id, int code);
    void DispatchEditChanged(int id);
    bool DispatchDeltaPos(int id, int pos, int delta);
    void ShowSystemMenu(const class QPoint& globalPos);
    // Places the controls for a client area this wide (GUI thread).
    void LayOutForWidth(int width);
    // The desktop's font changed: units, sizes and places from the new one (GUI thread).
    void FollowDesktopFont();

private:
    void CreateControls();
    // The dialog units from the dialog's font, and the window sized for them;
    // placed, a window of its own opens wholly on the screen.
    void MeasureFromFont(bool place);
    // Sizes the window for a client area this large within the screen, and
    // (place) puts a window of its own wholly on it, its frame included.
    void FitToScreen(class QSize client, bool place);
    void PairLabelsAndArrows();
    void DetachMembers();

    const DialogTemplate& m_template;
    CWnd* m_pParent;
    DialogWindow* m_window = nullptr;
    std::map<int, QWidget*> m_controls;
    std::vector<CWnd*> m_attached;
    std::unique_ptr<CMenu> m_systemMenu;
    HICON m_smallIcon = 0;
    HICON m_bigIcon = 0;
    int m_result = 0;
    bool m_ending = false;
    int m_exchangeDepth = 0;
    int m_refusedControl = 0;
    std::vector<std::pair<int, bool>> m_deferred;  // edit notifications raised during a push
    int m_stretchColumn = -1;
    int m_stretchLimit = -1;
    // Each control's rectangle at the template's size, and how it follows a wider window.
    enum class Growth { Stays, Widens, Moves };
    struct Placed {
        QWidget* widget;
        int x, y, cx, cy;
        Growth growth;
        bool heading = false;  // a static text of the template's own, no field's
        bool frame = false;
    };
    std::vector<Placed> m_placed;
    // The width of a heading placed at `at` in a surface this wide (GUI thread).
    int HeadingWidth(const Placed& heading, const QRect& at, int width,
                     const std::function<QRect(const Placed&)>& placedAt) const;
    int m_baseWidth = 0;
    TextObserver m_textObserver;
    ProgressObserver m_progressObserver;
    friend void DDX_Control(CDataExchange*, int, CWnd&);
};

class CDataExchange {
public:
    CDataExchange(CDialog* dialog, bool saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    bool m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    bool m_bFailed = false;
    int m_idLastControl = 0;

    // Reports a failed pull on the failing control and stops the exchange.
    void Fail(const std::string& message);
};

void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
void DDX_Text(CDataExchange* pDX, int id, std::string& value);
void DDX_Text(CDataExchange* pDX, int id, int16_t& value);
void DDX_Text(CDataExchange* pDX, int id, int32_t& value);
void DDV_MinMaxInt(CDataExchange* pDX, int32_t value, int32_t minValue, int32_t maxValue);
// The same with the form's own message for the field ("Port must be ..."),
// shown when the text is no whole number that fits, or lies outside the range.
void DDX_Text(CDataExchange* pDX, int id, int16_t& value, const std::string& prompt);
void DDX_Text(CDataExchange* pDX, int id, int32_t& value, const std::string& prompt);
void DDV_MinMaxInt(CDataExchange* pDX, int32_t value, int32_t minValue, int32_t maxValue,
                   const std::string& prompt);

// Texts of the failed-pull boxes.
std::string IntegerPrompt();
std::string IntegerRangePrompt(int32_t minValue, int32_t maxValue);
