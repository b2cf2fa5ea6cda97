#pragma once
// A streaming multipart/form-data reader (RFC 7578): bytes are pushed in as they arrive, in
// pieces of any size; field values are kept in memory, file parts stay in memory up to a bound
// and spill to a temporary file beyond it. Every size a sender controls is bounded (parts,
// header bytes, field bytes, file bytes), and a body that ends before its closing delimiter is
// an error, so a truncated upload is never taken for a whole one.
//
// Threading: one parser per body, used by one coroutine. Failure: texts begin "multipart: ".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/values.hpp"

namespace quorvan::http {

// A file in the temporary directory, removed when the last owner lets go.
class TempFile {
 public:
  // Creates an empty file with a unique name in `dir` ("" means $TMPDIR, else /tmp).
  static Result<std::shared_ptr<TempFile>> Create(const std::string& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status Write(std::string_view data);
  // Flushes and closes the writing side; the file stays until destruction.
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

struct FilePart {
  std::string Field;
  std::string FileName;
  std::string ContentType;
  std::uint64_t Size = 0;
  std::string Data;                // the bytes, while the file is small
  std::shared_ptr<TempFile> Spill;  // the bytes, once the file outgrew the memory bound
  bool Spilled() const { return Spill != nullptr; }
};

struct Form {
  Values Fields;
  std::vector<FilePart> Files;
  std::string Get(std::string_view name) const { return Fields.Get(name); }
  // The first file part of that field, or nullptr.
  const FilePart* File(std::string_view field) const;
};

struct FormLimits {
  std::uint64_t maxBody = 1 << 20;       // whole request body
  std::size_t maxFieldBytes = 1 << 20;   // all non-file values together
  std::size_t memoryPerFile = 1 << 20;   // a file part beyond this goes to disk
  std::uint64_t maxFileBytes = 1 << 20;  // one file part
  std::size_t maxParts = 1000;
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
  std::string tempDir;
};

// The boundary parameter of a multipart Content-Type, or an error.
Result<std::string> MultipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, FormLimits limits);

  Status Feed(std::string_view data);
  // The body ended: fails unless the closing delimiter was seen.
  Status Finish();
  Form Take() { return std::move(form_); }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone };

  Status step(bool& progressed);
  Status startPart(std::string_view headerBlock);
  Status append(std::string_view data);
  Status endPart();

  std::string delimiter_;      // "--" boundary
  std::string bodyDelimiter_;  // CRLF "--" boundary
  FormLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;
  Form form_;
  // The part being read.
  bool inFile_ = false;
  std::string fieldName_;
  std::string fieldValue_;
  FilePart file_;
  std::size_t fieldBytes_ = 0;
  std::size_t parts_ = 0;
};

}  // namespace quorvan::http
