/*
 * Parses multipart/form-data as a state machine fed in chunks. Feed appends to a buffer and runs
 * step until no transition can be made, moving from the preamble to a boundary line, part headers
 * and part body and back again, until a closing "--". startPart reads each header block, append
 * routes body bytes to the field value or the file part (spilling the file to a TempFile past
 * memoryPerFile), and endPart moves the finished part into the form. Finish must follow the last
 * Feed and fails unless the closing delimiter was seen; Take then hands over the form.
 */
#include "http/multipart.hpp"

#include "common/file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "http/text.hpp"

namespace quorvan::http {

namespace {

// The parameters of a header value such as `form-data; name="a"; filename="b.txt"`, keys in
// lower case, quoted values unquoted.
Values headerParams(std::string_view value) {
  Values out;
  // Parameters start after the first ';', so the leading media type or disposition kind is
  // skipped; a value with no ';' yields no parameters.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    // A parameter without '=' ends the scan, and anything after it is not read.
    if (eq == std::string_view::npos) break;
    std::string key = LowerASCII(TrimBlanks(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    // In a quoted value a backslash keeps the next byte literally. Scanning resumes at the next
    // ';' after the closing quote, so text between the quote and that ';' is dropped. An
    // unterminated quote takes the rest of the value.
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      i = value.find(';', j);
    } else {
      const std::size_t semi = value.find(';', j);
      v = std::string(TrimBlanks(value.substr(j, semi == std::string_view::npos ? value.npos : semi - j)));
      i = semi;
    }
    out.Add(std::move(key), std::move(v));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<TempFile>> TempFile::Create(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string templ = base + "/quorvan-upload-XXXXXX";
  // mkstemp replaces the trailing XXXXXX in place, so templ ends up holding the created file's
  // path.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return Fail("multipart: temp file: " + std::string(std::strerror(errno)));
  // The file is created with new rather than make_shared because the constructor is private.
  return std::shared_ptr<TempFile>(new TempFile(templ, fd));
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Status TempFile::Write(std::string_view data) {
  if (auto ok = WriteAll(fd_, data, path_); !ok) return Fail(ok.error().Wrap("multipart"));
  return {};
}

Status TempFile::Close() {
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  // fd_ is cleared before the error check, so the destructor never closes a descriptor twice.
  fd_ = -1;
  if (rc != 0) return Fail("multipart: close temp file: " + std::string(std::strerror(errno)));
  return {};
}

const FilePart* Form::File(std::string_view field) const {
  for (const auto& f : Files) {
    if (f.Field == field) return &f;
  }
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  const std::string media = LowerASCII(TrimBlanks(contentType.substr(0, contentType.find(';'))));
  if (media != "multipart/form-data") return Fail("multipart: not multipart/form-data");
  // headerParams removes the quotes, so `boundary="a b"` gives `a b`.
  std::string boundary = headerParams(contentType).Get("boundary");
  if (boundary.empty() || boundary.size() > 70) return Fail("multipart: bad boundary");
  return boundary;
}

// The first delimiter may open the body with no CRLF before it. Every later one is matched with
// its leading CRLF, which belongs to the delimiter and not to the bytes of the previous part.
MultipartParser::MultipartParser(std::string boundary, FormLimits limits)
    : delimiter_("--" + boundary), bodyDelimiter_("\r\n--" + boundary), limits_(std::move(limits)) {}

Status MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kDone) return {};  // the epilogue is ignored
  buf_.append(data);
  bool progressed = true;
  // Each step makes at most one transition; the loop stops once a step needs more bytes.
  while (progressed && state_ != State::kDone) {
    progressed = false;
    if (auto ok = step(progressed); !ok) return ok;
  }
  if (state_ == State::kDone) buf_.clear();
  return {};
}

Status MultipartParser::step(bool& progressed) {
  switch (state_) {
    case State::kPreamble: {
      const auto at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep only what could still be the start of the delimiter.
        if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
        if (buf_.size() > limits_.maxHeaderBytes) return Fail("multipart: no boundary");
        return {};
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    // Spaces and tabs are allowed between a delimiter and its CRLF. "--" directly after the
    // delimiter, with no blanks, closes the body.
    case State::kAfterBoundary: {
      std::size_t i = 0;
      while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
      if (buf_.size() - i < 2) {
        // With fewer than two bytes after the blanks, the parser waits for more, but it gives up
        // once more than 256 blanks have piled up.
        if (i > 256) return Fail("multipart: malformed boundary line");
        return {};
      }
      if (i == 0 && buf_.compare(0, 2, "--") == 0) {
        state_ = State::kDone;
        progressed = true;
        return {};
      }
      if (buf_.compare(i, 2, "\r\n") != 0) return Fail("multipart: malformed boundary line");
      buf_.erase(0, i + 2);
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      std::size_t end;
      std::size_t skip;
      // A part with no headers has the blank line right after the boundary line, so its header
      // block is empty; startPart then refuses it for lacking a form-data disposition.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
      } else {
        end = buf_.find("\r\n\r\n");
        skip = 4;
        if (end == std::string::npos) {
          // Until the blank line arrives, the header block is bounded by what is buffered.
          if (buf_.size() > limits_.maxHeaderBytes) return Fail("multipart: part header too large");
          return {};
        }
      }
      if (end > limits_.maxHeaderBytes) return Fail("multipart: part header too large");
      if (auto ok = startPart(std::string_view(buf_).substr(0, end)); !ok) return ok;
      buf_.erase(0, end + skip);
      state_ = State::kBody;
      progressed = true;
      return {};
    }
    case State::kBody: {
      const auto at = buf_.find(bodyDelimiter_);
      if (at == std::string::npos) {
        // Everything but the last bodyDelimiter_.size()-1 bytes is certainly body; those bytes are
        // held back in case they start a delimiter that the next chunk completes. With boundary
        // "b" the delimiter is 5 bytes, so of 100 buffered bytes 96 go to append and 4 stay.
        const std::size_t keep = bodyDelimiter_.size() - 1;
        if (buf_.size() > keep) {
          const std::size_t n = buf_.size() - keep;
          if (auto ok = append(std::string_view(buf_).substr(0, n)); !ok) return ok;
          buf_.erase(0, n);
        }
        return {};
      }
      // The part's bytes end just before the CRLF that opens the delimiter.
      if (auto ok = append(std::string_view(buf_).substr(0, at)); !ok) return ok;
      if (auto ok = endPart(); !ok) return ok;
      buf_.erase(0, at + bodyDelimiter_.size());
      // The next step either sees "--" and finishes, or sees CRLF and reads the next part's
      // headers.
      state_ = State::kAfterBoundary;
      progressed = true;
      return {};
    }
    case State::kDone:
      return {};
  }
  return {};
}

Status MultipartParser::startPart(std::string_view block) {
  // The count includes the part being started, so with maxParts of 1000 the 1001st part fails.
  if (++parts_ > limits_.maxParts) return Fail("multipart: too many parts");
  std::string disposition;
  std::string contentType;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // A last line without a CRLF is still parsed.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
    const std::string name = LowerASCII(TrimBlanks(line.substr(0, colon)));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    // If a header appears more than once, its last value is kept.
    if (name == "content-disposition") disposition = value;
    if (name == "content-type") contentType = value;
  }
  const std::string kind = LowerASCII(TrimBlanks(std::string_view(disposition).substr(0, disposition.find(';'))));
  if (kind != "form-data") return Fail("multipart: part without form-data disposition");
  const Values params = headerParams(disposition);
  fieldName_ = params.Get("name");
  // Whether a filename parameter is present, not what its value is, decides that the part is a
  // file.
  inFile_ = params.Has("filename");
  fieldValue_.clear();
  if (inFile_) {
    file_ = FilePart{};
    file_.Field = fieldName_;
    file_.FileName = params.Get("filename");
    file_.ContentType = contentType.empty() ? "application/octet-stream" : contentType;
  }
  return {};
}

Status MultipartParser::append(std::string_view data) {
  if (data.empty()) return {};
  if (!inFile_) {
    // fieldBytes_ is never reset, so maxFieldBytes bounds all of the body's field values together
    // rather than each one.
    fieldBytes_ += data.size();
    if (fieldBytes_ > limits_.maxFieldBytes) return Fail("multipart: form values too large");
    fieldValue_.append(data);
    return {};
  }
  // Size counts every byte, spilled or not, and is checked before anything is stored, so a chunk
  // that would pass maxFileBytes is never written.
  file_.Size += data.size();
  if (file_.Size > limits_.maxFileBytes) return Fail("multipart: file too large");
  // Once memory would pass memoryPerFile, the bytes held so far go to a new TempFile and the
  // buffer is freed; later chunks go straight to disk. With a 1 MiB bound, a 900 KiB buffer and a
  // 200 KiB chunk, the file spills.
  if (!file_.Spill && file_.Data.size() + data.size() > limits_.memoryPerFile) {
    auto spill = TempFile::Create(limits_.tempDir);
    if (!spill) return Fail(spill.error());
    file_.Spill = std::move(*spill);
    if (auto ok = file_.Spill->Write(file_.Data); !ok) return ok;
    file_.Data.clear();
    file_.Data.shrink_to_fit();
  }
  if (file_.Spill) return file_.Spill->Write(data);
  file_.Data.append(data);
  return {};
}

Status MultipartParser::endPart() {
  if (inFile_) {
    if (file_.Spill) {
      // Only the writing side is closed. The TempFile stays owned by FilePart::Spill, which keeps
      // the file on disk.
      if (auto ok = file_.Spill->Close(); !ok) return ok;
    }
    // Files keep their order of arrival, so Form::File finds the first part of a field.
    form_.Files.push_back(std::move(file_));
    file_ = FilePart{};
  } else {
    form_.Fields.Add(fieldName_, std::move(fieldValue_));
    fieldValue_.clear();
  }
  inFile_ = false;
  return {};
}

Status MultipartParser::Finish() {
  // A body that was cut short in any state other than kDone is an error.
  if (state_ != State::kDone) return Fail("multipart: unexpected end of body");
  return {};
}

}  // namespace quorvan::http
