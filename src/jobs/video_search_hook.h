#pragma once
// The program's video search for the search window: index files named by
// transcriptions, the CLIP text encoder of the model they were made with,
// and the found frames decoded as thumbnails.

#include "core/search/video_search_hook.h"

namespace vantrel {

class Vantrel;

// Models come from the application's hub cache and run on `device`.
search::VideoSearchHook make_video_search_hook(Vantrel* app, const std::string& device = "cpu");

}  // namespace vantrel
