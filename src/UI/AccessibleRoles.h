#pragma once
// What screen readers are told where Qt's own accessible roles would mislead:
// a checkable button that is one choice of several reads as a radio button
// (Qt makes it a check box), and the shortcut recorder as a named group whose
// field holds the combination (Qt makes both plain fillers).
//
// Main thread only.

#include <QAbstractButton>

namespace quendrix::ui {

// Marks a checkable button as one choice of several. Call it before anything
// asks for the button's accessible interface (while building the button).
void markAsRadioChoice(QAbstractButton* button);

// Registers the roles above with Qt's accessibility, once; the widgets that
// need them call it when they are built.
void installAccessibleRoles();

}  // namespace quendrix::ui
