#include "quorv/src/vey/storage.hpp"

#include "quorv/src/vey/cli/utils.hpp"

namespace quorv::vey::storage {

void Init::run() { cli::utils::not_available("storage init"); }

Bind Bind::make(std::string device, std::filesystem::path mnt) { return Bind{std::move(device), std::move(mnt), {}}; }

Bind& Bind::bind() { cli::utils::not_available("storage bind"); }

}  // namespace quorv::vey::storage
