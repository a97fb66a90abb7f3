#pragma once
// How a file from the desktop reaches a dialog's file edit: dropped from a
// file manager anywhere on the dialog, or picked in the file chooser (Ctrl+O
// anywhere in the dialog, "Choose File..." in the edit's context menu, or a
// button beside the edit).
// The path goes into the edit as typing would put it there, so the edit's own
// change handling runs; nothing is taken while the edit is disabled.

class CDialog;

// GUI thread, on an open dialog (from OnInitDialog on); lasts as long as its window.
// A button given by its number opens the chooser too.
void AcceptFilesInto(CDialog& dialog, int editId, int chooseButtonId = 0);
