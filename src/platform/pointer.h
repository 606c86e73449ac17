#pragma once
// Before a native dialog opens the pointer moves one pixel right and back and the dialog waits 40 ms:
// a pointer that has not moved since the web view last set its cursor can stay hidden or keep the
// page's cursor over the new dialog.

namespace kelvane::platform {

// On the GTK main thread. Does nothing without an X11 display or a pointer; failures are ignored.
void nudge_pointer_for_dialog();

}  // namespace kelvane::platform
