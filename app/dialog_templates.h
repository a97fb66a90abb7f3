#pragma once
#include "dialog_template.h"

// The main dialog and the About box.
const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();
