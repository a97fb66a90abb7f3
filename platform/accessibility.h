#pragma once
// What a screen reader is told beyond each widget's own text and state: the
// heading that names a status line, the window's kind, and announcements
// (GUI thread only).

#include <functional>

class QAccessibleEvent;
class QWidget;

// Gives the layer's own widgets and windows their accessible roles and
// relations (once).
void InstallAccessibility();

// The heading (a static text) names the line: the line is labelled by it and
// the heading is the label for it. A line may have more than one heading.
void SetLabelledBy(QWidget* line, QWidget* heading);

// Asks a screen reader to read the widget's text out now, as it reads an alert
// (an end of work, a failure): an alert event on the widget, and the window's
// notification (a child named "announcer", never drawn) shown with that text.
// Sent once the GUI thread has finished what it is doing, so that the text is
// the one the form shows by then.
void AnnounceAlert(QWidget* widget);

// Every alert the layer sends is also handed here. Qt passes accessibility
// events on only while an assistive technology is listening (never under the
// offscreen platform), so this is where tests see them.
void SetAlertHook(std::function<void(QAccessibleEvent*)> hook);
