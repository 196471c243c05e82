// The fixed instruction texts of the built-in agent plugins. A manifest under
// a built-in's name is accepted only when it is byte-identical to the copy
// built from these texts, so they change only together with the console's.
#pragma once

#include <string_view>

namespace vorn::plugins {

extern const std::string_view kPreviewInstructions;
extern const std::string_view kPipelineInstructions;
extern const std::string_view kSignInInstructions;
extern const std::string_view kClickUpInstructions;

}  // namespace vorn::plugins
