#pragma once
// The start-up step of the notifications: makes the "Notifications" logger
// and every notification type's listener list with its lock, before any
// module registers a listener. Always true.

namespace Brix::Notifications {
bool Init();
}
