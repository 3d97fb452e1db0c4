#pragma once
// The program's video search for the search window: index files named by
// transcriptions, the CLIP text encoder of the model they were made with,
// and the found frames decoded as thumbnails.

#include "core/search/video_search_hook.h"
#include "video/frame_index_files.h"

namespace vantrel {

class Vantrel;

// The query encoder of the CLIP model an index was made with, by the
// model's name; absent, with a reason, when the model cannot be had.
using QueryEncoderLoader = std::function<std::optional<video::QueryEncoder>(const std::string& name, std::string* error)>;
search::VideoSearchHook make_video_search_hook(QueryEncoderLoader load_encoder);

// Models come from the application's hub cache and run on `device`.
search::VideoSearchHook make_video_search_hook(Vantrel* app, const std::string& device = "cpu");

}  // namespace vantrel
