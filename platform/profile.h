#pragma once
// The program's profile: values kept between runs, by section and entry, in
// the desktop's folder for them ($XDG_CONFIG_HOME/mendle/mendle.conf, under
// ~/.config unless the environment names another). A missing or unreadable
// store reads as empty; the caller checks every value it gets. GUI thread.

#include <memory>
#include <string>

class QSettings;

class CProfile {
public:
    CProfile();
    ~CProfile();
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;

    // The entry's text, or fallback when the entry is missing or no text.
    std::string GetProfileString(const std::string& section, const std::string& entry,
                                 const std::string& fallback) const;
    // The entry as a whole decimal number, or fallback when it is missing or anything else.
    int GetProfileInt(const std::string& section, const std::string& entry, int fallback) const;

    void WriteProfileString(const std::string& section, const std::string& entry, const std::string& value);
    void WriteProfileInt(const std::string& section, const std::string& entry, int value);

    // Puts what was written into the store; false, with the reason, when it cannot be written.
    bool Flush(std::string& reason);

private:
    std::unique_ptr<QSettings> m_store;
};
