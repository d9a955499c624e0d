// ZIP archives with libzip: the archive is written into a memory source and read back, so
// nothing touches the disk here.
#include <zip.h>

#include <ctime>
#include <memory>
#include <set>

#include "internal/base/strings.h"
#include "internal/platform/zip.h"

namespace nb::platform::zip {

namespace {

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

std::string libzipText(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

std::string archiveText(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

bool plainEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find_first_of("\\:") != std::string::npos) return false;
    for (const auto& part : str::split(name, '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// Discards an archive that was not closed, together with the memory source it owns.
struct ArchiveDiscard {
    void operator()(zip_t* a) const { zip_discard(a); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDiscard>;

}  // namespace

Result<std::string> build(const std::vector<Entry>& entries) {
    if (entries.empty()) return Error("build ZIP archive: no entries");
    std::set<std::string> names;
    for (const auto& e : entries) {
        if (!plainEntryName(e.name)) return Error("build ZIP archive: invalid entry name \"" + e.name + "\"");
        if (!names.insert(e.name).second) return Error("build ZIP archive: duplicate entry name \"" + e.name + "\"");
    }

    zip_error_t error;
    zip_error_init(&error);
    SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) return Error("build ZIP archive: " + libzipText(&error));
    ArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) return Error("build ZIP archive: " + libzipText(&error));
    // The archive now holds a reference to the buffer; ours keeps it alive after the close.
    zip_source_keep(buffer.get());
    zip_error_fini(&error);

    for (const auto& e : entries) {
        zip_source_t* data = zip_source_buffer(archive.get(), e.data.data(), e.data.size(), 0);
        if (data == nullptr) return Error("build ZIP archive: " + archiveText(archive.get()));
        zip_int64_t index = zip_file_add(archive.get(), e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            return Error("add " + e.name + " to ZIP archive: " + archiveText(archive.get()));
        }
        auto idx = static_cast<zip_uint64_t>(index);
        std::time_t mtime = std::chrono::system_clock::to_time_t(e.modified);
        if (zip_set_file_compression(archive.get(), idx, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_mtime(archive.get(), idx, mtime, 0) != 0) {
            return Error("add " + e.name + " to ZIP archive: " + archiveText(archive.get()));
        }
    }
    if (zip_close(archive.get()) != 0) return Error("write ZIP archive: " + archiveText(archive.get()));
    archive.release();  // closed: zip_close freed it

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer.get(), &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return Error("read ZIP archive: " + std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    }
    if (zip_source_open(buffer.get()) != 0) {
        return Error("read ZIP archive: " + std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    }
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), st.size);
    zip_source_close(buffer.get());
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        return Error("read ZIP archive: short read from memory source");
    }
    return bytes;
}

}  // namespace nb::platform::zip
