// The chat catalog as the job engine's chat importer.
#pragma once

#include <memory>

#include "internal/runner/chatimport/chatimport.h"
#include "internal/runner/chatsync/catalog.h"

namespace vorn::chatsync {

// Every member reads the catalog; a null catalog gives empty members (the
// engine then cannot open local chats).
chatimport::Chats ImporterOf(std::shared_ptr<Catalog> catalog);

}  // namespace vorn::chatsync
