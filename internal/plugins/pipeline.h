// Validation and small operations of delivery pipelines.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/plugin_records.h"

namespace vorn::plugins {

// Limits of a pipeline.
inline constexpr int kMaxSteps = 40;
inline constexpr size_t kMaxTemplateBytes = 120;
inline constexpr size_t kMaxNeverCommit = 50;
inline constexpr size_t kMaxRunBytes = 2000;
inline constexpr size_t kMaxPromptBytes = 8192;
inline constexpr size_t kMaxMessageBytes = 300;

// The placeholders the system fills in step texts, in the order messages
// list them.
std::span<const std::string_view> Placeholders();

// The first problem of the pipeline, or Ok. Messages are written for the
// owner; a step's problem reads "step <id>: <problem>" (or "step #<n>: ..."
// for a step without an id) and keeps the step's error as its cause.
base::Status ValidatePipeline(const protocol::PipelineSpec& spec);

// Whether path names a place inside the project: relative, without
// backslashes, and not leaving the project once cleaned lexically.
bool RelativePath(std::string_view path);

// A pipeline of before_review builtin steps, one per review step name, in the
// given order (self_review becomes the step self-review). No names give a
// pipeline without steps (an absent list).
protocol::PipelineSpec ReviewStepsPipeline(std::span<const std::string> names);

// The steps of one phase, in pipeline order.
std::vector<protocol::PipelineStep> StepsFor(const protocol::PipelineSpec& spec,
                                             std::string_view phase);

}  // namespace vorn::plugins
