// How the LV2 window reaches the plug-in's pictures (plugins/varlo/watch.h) when its host
// runs both in one process: the host hands the window the plug-in's handle (instance
// access) and its extension_data (data access); extension_data answers kWatchAccessUri
// with these functions. A host without the two (a window in another process) gives the
// window the controls and no picture.
#ifndef LV2_WATCH_ACCESS_H
#define LV2_WATCH_ACCESS_H

#include <lv2/core/lv2.h>

#include "plugins/varlo/watch.h"

namespace varlo_lv2 {

constexpr const char* kWatchAccessUri = "urn:varlo:string#watch";

struct WatchAccess {
    varlo_watch::Watch* (*watch)(LV2_Handle instance);
};

} // namespace varlo_lv2

#endif
