#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

// OpenAI's cl100k_base byte-level BPE encoding, read from the tiktoken
// package's rank table ("cl100k_base.json": pattern, special tokens and the
// ranks as "! offset base64 base64 ..." lines). Only counts and encodes
// ordinary text: special-token names are encoded as plain text.
class Cl100kEncoding {
 public:
  // Absent, with the reason, when the file is missing or not a rank table.
  static std::optional<Cl100kEncoding> load(const std::filesystem::path& table, std::string* error = nullptr);

  std::vector<int> encode(std::string_view utf8) const;
  std::size_t count(std::string_view utf8) const { return encode(utf8).size(); }
  std::size_t size() const { return ranks_.size(); }

 private:
  void encode_piece(std::string_view piece, std::vector<int>& out) const;
  std::unordered_map<std::string, int> ranks_;
};

// The pre-tokenisation of cl100k_base: the pieces its pattern splits text into.
std::vector<std::string_view> cl100k_pieces(std::string_view utf8);

// Where the rank table is looked for: $VANTREL_CL100K_BASE, the source tree's
// .cache/tokenizers (where scripts/setup puts it), then beside the program.
std::vector<std::filesystem::path> cl100k_table_candidates();

// The process-wide encoding, loaded on first use; null when no table was
// found (why says where it looked).
const Cl100kEncoding* cl100k_base(std::string* why = nullptr);

}  // namespace vantrel
