// The engine's types that the headers of the packages built on it name by
// reference only, declared without their definitions.
#pragma once

namespace vorn::executor {

class Executor;
class Run;
class TurnEmitter;

}  // namespace vorn::executor
