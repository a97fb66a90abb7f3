#pragma once
#include <QMessageBox>
#include <QWidget>

#include <vector>

// The boxes open now, oldest first (GUI thread).
std::vector<QMessageBox*> OpenMessageBoxes();
// Parent for new boxes: the top open dialog, or none.
void PushBoxParent(QWidget* parent);
void PopBoxParent(QWidget* parent);
