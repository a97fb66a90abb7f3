/*
 * Keeps texts and whole numbers in a QSettings store that lives as long as the object. Numbers
 * travel as text: WriteProfileInt goes through WriteProfileString, and GetProfileInt parses what
 * GetProfileString returns. Writes stay with QSettings until Flush syncs them and turns its status
 * into a result and a reason.
 */
#include "profile.h"

#include <QSettings>
#include <QString>

#include <charconv>

#include "gui_bridge.h"
#include "widgets.h"

namespace {

QString Key(const std::string& section, const std::string& entry) {
    return ToQt(section) + QLatin1Char('/') + ToQt(entry);
}

}  // namespace

CProfile::CProfile()
    : m_store(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                          QStringLiteral("mendle"), QStringLiteral("mendle"))) {
    gui_bridge::AssertGuiThread();
}

CProfile::~CProfile() = default;

std::string CProfile::GetProfileString(const std::string& section, const std::string& entry,
                                       const std::string& fallback) const {
    // QSettings reads an unquoted comma in an INI value as a list separator, so a hand-edited
    // entry may not come back as one string.
    const QVariant value = m_store->value(Key(section, entry));
    // A list where a text belongs is no text of ours.
    if (!value.isValid() || value.typeId() != QMetaType::QString) return fallback;
    return FromQt(value.toString());
}

int CProfile::GetProfileInt(const std::string& section, const std::string& entry, int fallback) const {
    const std::string text = GetProfileString(section, entry, {});
    int number = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, number);
    // The whole text must be the number: "12" gives 12, while "12x", " 12", "+12" and 99999999999
    // give the fallback.
    return text.empty() || error != std::errc() || at != end ? fallback : number;
}

void CProfile::WriteProfileString(const std::string& section, const std::string& entry,
                                  const std::string& value) {
    m_store->setValue(Key(section, entry), ToQt(value));
}

void CProfile::WriteProfileInt(const std::string& section, const std::string& entry, int value) {
    WriteProfileString(section, entry, std::to_string(value));
}

bool CProfile::Flush(std::string& reason) {
    // The status is read after sync, which is what reports a failed write.
    m_store->sync();
    switch (m_store->status()) {
        case QSettings::NoError: return true;
        case QSettings::AccessError: reason = FromQt(m_store->fileName()) + ": cannot be written"; break;
        case QSettings::FormatError: reason = FromQt(m_store->fileName()) + ": not a settings file"; break;
    }
    return false;
}
