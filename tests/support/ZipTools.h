// Archives made by the zip tools people use, for readers that must take them:
// Info-ZIP's `zip` and Python's zipfile module (deflated). Each stores the
// named files of a folder under their bare names; true when the tool succeeded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline bool zipWithInfoZip(const std::filesystem::path& folder, const std::filesystem::path& archive,
                           const std::vector<std::string>& names) {
    std::string command = "cd '" + folder.string() + "' && zip -q -X '" + archive.string() + "'";
    for (const std::string& name : names) command += " '" + name + "'";
    return std::system(command.c_str()) == 0;
}

inline bool zipWithPython(const std::filesystem::path& folder, const std::filesystem::path& archive,
                          const std::vector<std::string>& names) {
    std::string command =
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
        "[z.write(sys.argv[2]+'/'+n, n) for n in sys.argv[3:]]; z.close()\" '" +
        archive.string() + "' '" + folder.string() + "'";
    for (const std::string& name : names) command += " '" + name + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace testsupport
