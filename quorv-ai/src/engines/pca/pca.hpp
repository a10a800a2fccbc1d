// The neural classifier: a model run over byte windows of a file's first bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorv-ai/src/engine.hpp"
#include "quorv-ai/src/engines/pca/labels.hpp"
#include "quorv-ai/src/engines/pca/model.hpp"
#include "quorv-ai/src/output.hpp"

namespace quorv::ai {

// Files shorter than this are left to the naive classifier, whatever the model's size.
inline constexpr std::size_t kMinPcaBytes = 8192;

class PCAClassifier : public Classifier<PCAClassification> {
 public:
  // Loads <lib_dir>/models/pca/labels.json and <lib_dir>/models/pca/<size>_<scenario>.json.
  PCAClassifier(const std::filesystem::path& lib_dir, std::uint32_t size, std::uint8_t scenario);
  PCAClassifier(Model model, Labels labels, std::uint32_t size, std::uint8_t scenario);

  // Reads at most input_dim x windows bytes in one request, repeats them up to that size, classifies.
  PCAClassification classify_file(const std::filesystem::path& path) const override;
  // The same for a file open for reading as `fd`; `name` gives the extension and names it in errors.
  PCAClassification classify_descriptor(int fd, const std::filesystem::path& name) const;

  PCAClassification classify_blob(const std::vector<std::uint8_t>& bytes, OsString displayed_ext) const;
  void fill_extensions(PCAClassification& classification) const;

  const Model& model() const noexcept { return model_; }
  const Labels& labels() const noexcept { return labels_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint16_t windows() const noexcept { return windows_; }
  std::uint8_t scenario() const noexcept { return scenario_; }

 private:
  Model model_;
  Labels labels_;
  std::uint32_t size_;
  std::uint16_t windows_ = 8;
  std::uint8_t scenario_;
};

}  // namespace quorv::ai
