// Build-time generator of the embedded file table: reads every file of a folder, compresses each
// with brotli, finds a perfect hash over their paths and writes one C++ source that defines the
// table. Also carries the page bridge's script text and its content-security hash.
//
//   embed_assets <out.cpp> <variable> <folder> <bridge-script>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/perfect_hash.hpp"

namespace fs = std::filesystem;
using corvalin::shell::Displacement;
using corvalin::shell::PathHashes;

namespace {

struct File {
  std::string path;  // "/"-rooted, inside the folder
  std::string plain;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", a content-security-policy source expression.
std::string csp_hash(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded)) + "'";
}

struct Index {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> order;  // order[slot] = index into files
};

// Tries hash keys until every bucket finds a displacement pair that puts its paths on free slots.
Index find_index(const std::vector<File>& files) {
  const std::size_t n = files.size();
  const std::size_t buckets = corvalin::shell::bucket_count_for(n);
  for (std::uint64_t key = 1;; ++key) {
    std::vector<PathHashes> hashes;
    for (const auto& f : files) hashes.push_back(corvalin::shell::path_hashes(key, f.path));
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) members[hashes[i].bucket % buckets].push_back(i);
    std::vector<std::size_t> by_size(buckets);
    std::iota(by_size.begin(), by_size.end(), 0);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    Index index{key, std::vector<Displacement>(buckets, Displacement{0, 0}), std::vector<std::size_t>(n, n)};
    bool placed_all = true;
    for (const std::size_t b : by_size) {
      if (members[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::size_t> slots;
          for (const std::size_t i : members[b]) {
            const std::size_t slot = corvalin::shell::slot_of(hashes[i], {d1, d2}, n);
            if (index.order[slot] != n || std::find(slots.begin(), slots.end(), slot) != slots.end()) break;
            slots.push_back(slot);
          }
          if (slots.size() != members[b].size()) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) index.order[slots[k]] = members[b][k];
          index.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return index;
  }
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  out << "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  out << "0}";
}

void write_string(std::ostream& out, const std::string& text) {
  out << "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') out << '\\' << c;
    else if (c == '\n') out << "\\n\"\n\"";
    else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", u);
      out << buf;
    } else out << c;
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed_assets <out.cpp> <variable> <folder> <bridge-script>\n");
    return 2;
  }
  const fs::path out_path = argv[1];
  const std::string variable = argv[2];
  const fs::path folder = argv[3];
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    File file{"/" + fs::relative(entry.path(), folder).generic_string(), read_file(entry.path()), {}};
    file.compressed = compress(file.plain);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  const Index index = find_index(files);
  const std::string bridge = read_file(argv[4]);

  std::ostringstream out;
  out << "// Generated by embed_assets from " << folder.generic_string() << "; do not edit.\n"
      << "#include \"app/shell/asset_map.hpp\"\n\nnamespace {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    out << "const unsigned char file_" << slot << "[] = ";
    write_bytes(out, files[index.order[slot]].compressed);
    out << ";\n";
  }
  out << "const corvalin::shell::AssetEntry entries[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const File& f = files[index.order[slot]];
    out << "  {";
    write_string(out, f.path);
    out << ", {file_" << slot << ", " << f.compressed.size() << "}, " << f.plain.size() << "},\n";
  }
  if (files.empty()) out << "  {\"\", {}, 0},\n";
  out << "};\nconst corvalin::shell::Displacement displacements[] = {\n";
  for (const auto& d : index.displacements) out << "  {" << d.d1 << "u, " << d.d2 << "u},\n";
  out << "};\nconst char bridge_text[] = ";
  write_string(out, bridge);
  out << ";\nconst std::string_view global_hashes[] = {";
  write_string(out, csp_hash(bridge));
  const auto split = variable.rfind("::");
  const std::string space = split == std::string::npos ? "" : variable.substr(0, split);
  const std::string name = split == std::string::npos ? variable : variable.substr(split + 2);
  out << "};\n}  // namespace\n\n";
  if (!space.empty()) out << "namespace " << space << " {\n";
  out << "extern const corvalin::shell::EmbeddedAssetMap " << name << ";\n"
      << "const corvalin::shell::EmbeddedAssetMap " << name << "{\n"
      << "  std::span(entries, " << files.size() << "), " << index.key << "ULL, displacements,\n"
      << "  global_hashes, std::string_view(bridge_text, sizeof bridge_text - 1)};\n";
  if (!space.empty()) out << "}  // namespace " << space << "\n";

  const fs::path temp = out_path.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary);
    file << out.str();
    if (!file) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, out_path);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "embed_assets: %s\n", e.what());
  return 1;
}
