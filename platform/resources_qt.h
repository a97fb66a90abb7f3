#pragma once
#include <QIcon>

#include "resources.h"

// The Qt icon of a handle; a null icon for 0 or an unknown number.
QIcon IconFromHandle(HICON icon);
