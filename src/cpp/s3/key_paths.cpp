/*
 * Pure string tests on object keys and the paths cut from them, with no Python calls. They are
 * used by downloads to skip backup files, refuse unsafe paths and recognise folder objects.
 */
#include "key_paths.hpp"

#include <array>

namespace qmk::s3 {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

bool is_skipped_backup_key(std::string_view key) {
    constexpr std::array<std::string_view, 3> kSkipped = {".log", ".tfstate", ".backup"};
    for (std::string_view suffix : kSkipped)
        if (ends_with(key, suffix))
            return true;
    return false;
}

bool may_leave_folder(std::string_view relative_path) {
    if (!relative_path.empty() && relative_path.front() == '/')
        return true;
    for (;;) {
        const size_t slash = relative_path.find('/');
        // Each "/"-separated part is checked in turn. "a/../b" fails at its second part, "..x" is
        // not "..", and an empty path gives false.
        if (relative_path.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        relative_path.remove_prefix(slash + 1);
    }
}

bool names_a_folder(std::string_view relative_path) {
    return relative_path.empty() || relative_path.back() == '/';
}

} // namespace qmk::s3
