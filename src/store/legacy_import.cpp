#include "store/database.hpp"

namespace kivo::store::database {

std::uint64_t import_files(sqlite::Connection&, const std::filesystem::path&) {
    // The earlier file-based history is not imported yet.
    return 0;
}

}  // namespace kivo::store::database
