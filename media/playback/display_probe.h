// Whether an X display can be opened (before any application object exists).
#pragma once

bool x_display_available();
