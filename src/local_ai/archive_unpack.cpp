/*
 * Unpacks a tar archive into a scratch folder next to the destination, then swaps the two by
 * renaming. unpack_archive() makes the scratch folder, extract_all() fills it entry by entry, and
 * the swap starts only once that has returned without throwing. Names and link targets are checked
 * as text before libarchive writes the entry, with split() as the shared way to cut a path into
 * components. Small owner structs free the libarchive handles and remove unkept scratch folders,
 * also when an exception passes through.
 */
#include "local_ai/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace karvelt {
namespace fs = std::filesystem;
namespace {

// Drops empty and "." components, so "a//./b/" gives {"a", "b"}. It keeps "..", which
// inside_path() refuses and link_stays_inside() counts.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The entry's path inside the folder, "a/b" form; throws when it leaves the folder.
std::string inside_path(const char* raw, const char* what) {
  std::string path = raw ? raw : "";
  if (path.empty()) throw UnpackError(std::string(what) + " ohne Namen");
  if (path.front() == '/') throw UnpackError(std::string(what) + " mit absolutem Pfad: " + path);
  std::vector<std::string> parts = split(path);
  for (const std::string& p : parts)
    if (p == "..") throw UnpackError(std::string(what) + " mit \"..\": " + path);
  // The result is empty when the path held nothing but "." components, as "./" does; both callers
  // test for that.
  return join(parts, parts.size());
}

// Whether a symbolic link at `entry` with `target` resolves inside the folder when
// read lexically from the link's own place.
bool link_stays_inside(const std::string& entry, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = split(entry);
  if (!where.empty()) where.pop_back();  // the link's folder
  // Counts how many folders below the root the target stands after each component. For the entry
  // "a/b/link" it starts at 2: the target "../../x" goes 1, 0, 1 and passes, while "../../../x"
  // reaches -1 and is refused, even if later components would lead back in.
  long depth = static_cast<long>(where.size());
  for (const std::string& p : split(target)) {
    depth += p == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

struct ReadHandle {
  archive* a = archive_read_new();
  ~ReadHandle() { archive_read_free(a); }
};
struct WriteHandle {
  archive* a = archive_write_disk_new();
  ~WriteHandle() { archive_write_free(a); }
};

std::string error_of(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unbekannter Fehler";
}

// A folder that is removed again unless it was kept.
struct Scratch {
  fs::path path;
  bool keep = false;
  ~Scratch() {
    if (keep || path.empty()) return;
    // With an error_code a failed removal is ignored instead of throwing from a destructor, which
    // may run while an UnpackError is already on its way.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// For "/m/engine" and ".new" the template is "/m/.engine.new-XXXXXX". The folder lies in the same
// parent as `beside`, so it can later be moved into place by a plain rename. mkdtemp writes the
// final name into its argument, hence the writable, null-terminated buffer.
fs::path make_scratch(const fs::path& beside, const std::string& tag) {
  std::string tmpl =
      (beside.parent_path() / ("." + beside.filename().string() + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data()))
    throw UnpackError("kann keinen Ordner neben " + beside.string() + " anlegen");
  return fs::path(buf.data());
}

void extract_all(const fs::path& archive_path, const fs::path& into) {
  ReadHandle in;
  archive_read_support_filter_all(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    throw UnpackError("Archiv nicht lesbar: " + error_of(in.a));
  WriteHandle out;
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME);
  archive_write_disk_set_standard_lookup(out.a);

  std::set<std::string> links;  // symbolic links made so far, as inside paths
  // Tests each leading part of the path and the path itself. With "a/l" recorded, "a/l/x" is
  // caught at n = 2, and so is a second entry named "a/l" that would replace the link.
  auto behind_link = [&](const std::string& path) {
    std::vector<std::string> parts = split(path);
    for (size_t n = 1; n <= parts.size(); ++n)
      if (links.count(join(parts, n))) return true;
    return false;
  };
  size_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so a mere warning still leaves a usable entry and
    // only worse results stop the unpacking.
    if (rc < ARCHIVE_WARN) throw UnpackError("Archiv beschädigt: " + error_of(in.a));
    ++entries;
    std::string path = inside_path(archive_entry_pathname(e), "Eintrag");
    if (path.empty()) continue;  // "./" itself
    if (behind_link(path)) throw UnpackError("Eintrag hinter einem symbolischen Link: " + path);

    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    if (hard) {
      std::string target = inside_path(hard, "Harter Link");
      if (target.empty() || behind_link(target))
        throw UnpackError("Harter Link zeigt nicht auf eine Datei im Archiv: " + path);
      // The archive names the target relative to its own root; without the prefix it would be
      // looked up from the process's working directory.
      archive_entry_set_hardlink(e, (into / target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(path, target))
        throw UnpackError("Symbolischer Link zeigt aus dem Ordner: " + path + " -> " +
                          (target ? target : ""));
      links.insert(path);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw UnpackError("Eintrag ist weder Datei, Ordner noch Link: " + path);
    }
    archive_entry_set_pathname(e, (into / path).c_str());
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);

    if (archive_write_header(out.a, e) < ARCHIVE_WARN)
      throw UnpackError("Kann " + path + " nicht schreiben: " + error_of(out.a));
    // A hard link shares the content of its target, so data stored with such an entry is not
    // copied; reading the next header skips it.
    if (archive_entry_size(e) > 0 && !hard) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw UnpackError("Archiv beschädigt: " + error_of(in.a));
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN)
          throw UnpackError("Kann " + path + " nicht schreiben: " + error_of(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN)
      throw UnpackError("Kann " + path + " nicht schreiben: " + error_of(out.a));
  }
  if (entries == 0) throw UnpackError("Archiv ist leer");
  // Closing applies what libarchive put off until all entries were written, such as folder times.
  // It is done here because the destructor of WriteHandle could not report a failure.
  if (archive_write_close(out.a) != ARCHIVE_OK)
    throw UnpackError("Kann das Archiv nicht abschließen: " + error_of(out.a));
}

}  // namespace

void unpack_archive(const fs::path& archive_path, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec)
    throw UnpackError("kann " + dest.parent_path().string() + " nicht anlegen: " + ec.message());
  Scratch fresh{make_scratch(dest, ".new")};
  extract_all(archive_path, fresh.path);

  // Swap: the old folder aside, the new one in, the old one away.
  Scratch old;
  // symlink_status does not follow a link, so a `dest` that is a dangling symbolic link is also
  // found and moved aside.
  if (fs::exists(fs::symlink_status(dest))) {
    old.path = make_scratch(dest, ".old");
    // Only the unique name is wanted. An empty folder left there would make the rename fail when
    // `dest` is a file or a link.
    fs::remove(old.path, ec);
    fs::rename(dest, old.path, ec);
    if (ec) throw UnpackError("kann " + dest.string() + " nicht ersetzen: " + ec.message());
  }
  fs::rename(fresh.path, dest, ec);
  if (ec) {
    std::error_code back;
    if (!old.path.empty()) fs::rename(old.path, dest, back);
    throw UnpackError("kann " + dest.string() + " nicht ersetzen: " + ec.message());
  }
  // The scratch name no longer exists after the rename, so its destructor has nothing to do. `old`
  // stays unkept, and its destructor is what deletes the earlier folder.
  fresh.keep = true;
}

}  // namespace karvelt
