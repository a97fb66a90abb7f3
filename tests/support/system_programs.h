#pragma once
// System programs the tests start by name (nginx, ip, ...). Debian puts
// daemons and administration tools in the sbin folders, which a normal
// user's PATH lacks, so those are looked in after PATH.

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

// The program's path, or its bare name when neither PATH nor an sbin folder
// has it (a start then fails as it would have, with its usual reason).
inline std::string SystemProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin");
    std::string folder;
    for (int i = 0; i < 256 && std::getline(folders, folder, ':'); ++i) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}
