/*
 * Builds error chains and searches them. A new node's identity points at itself and copies of an
 * Error share the node, so Is() can compare pointers while following causes inwards. System error
 * codes travel as a typed detail that ErrnoOf() looks up.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace vorn::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->text = std::move(message);
  node_->identity = node_.get();
}

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::Wrapped(std::string context) const {
  auto node = std::make_shared<Node>();
  node->text = context.empty() ? node_->text : context + ": " + node_->text;
  // The copy shares this error's node, which keeps it alive and recognisable.
  node->cause = std::make_shared<const Error>(*this);
  node->identity = node.get();
  return Error(std::move(node));
}

Error Error::Restated(std::string message) const {
  Error e = Wrapped({});
  // Changing the text is sound because e is still the node's only owner.
  e.node_->text = std::move(message);
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->identity == target.node_->identity) return true;
  }
  return false;
}

Error ErrnoError(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += std::strerror(code);
  return Error::WithDetail(std::move(text), SysErrno{code});
}

int ErrnoOf(const Error& err) {
  const SysErrno* s = As<SysErrno>(err);
  return s ? s->code : 0;
}

}  // namespace vorn::base
