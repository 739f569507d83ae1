// The language of the help, chosen from the environment as gettext chooses a catalogue.
#include "cli/help.h"

#include <gtest/gtest.h>

namespace kor {
namespace {

TEST(HelpLanguage, FollowsTheLocaleOfMessagesAsGettextWould) {
    using enum help_language;
    struct language_case {
        const char* language;  // LANGUAGE
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        help_language expected;
    };
    const language_case cases[] = {
        // Nothing set, or the C and POSIX locales: the original text.
        {nullptr, nullptr, nullptr, nullptr, original},
        {"", "", "", "", original},
        {nullptr, nullptr, nullptr, "C", original},
        {nullptr, nullptr, nullptr, "C.UTF-8", original},
        {nullptr, nullptr, nullptr, "POSIX", original},
        {nullptr, "C", nullptr, "en_US.UTF-8", original},
        // gettext ignores LANGUAGE in the C locale.
        {"en", nullptr, nullptr, nullptr, original},
        {"en_US", "C.utf8", nullptr, nullptr, original},
        // Chinese locales read the original text.
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", original},
        {nullptr, nullptr, nullptr, "zh_TW", original},
        {nullptr, nullptr, "zh_CN.GB18030", "en_US.UTF-8", original},
        // English, and every other language, read English.
        {nullptr, nullptr, nullptr, "en_US.UTF-8", english},
        {nullptr, nullptr, nullptr, "en_GB", english},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", english},
        {nullptr, nullptr, nullptr, "ja_JP.eucJP", english},
        {nullptr, nullptr, nullptr, "sr_RS@latin", english},
        // LC_ALL over LC_MESSAGES over LANG; an empty one counts as unset.
        {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", english},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", original},
        {nullptr, nullptr, "en_US.UTF-8", "zh_CN.UTF-8", english},
        {nullptr, "", "", "en_US.UTF-8", english},
        {nullptr, "", "C", "en_US.UTF-8", original},
        // LANGUAGE outside the C locale: the first entry with a text of its own.
        {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", original},
        {"en:zh", nullptr, nullptr, "zh_CN.UTF-8", english},
        {"fr:de:zh_CN", nullptr, nullptr, "en_US.UTF-8", original},
        {"::en", nullptr, nullptr, "zh_CN.UTF-8", english},
        // No entry with a text of its own: the locale decides.
        {"fr:de", nullptr, nullptr, "zh_CN.UTF-8", original},
        {"fr", nullptr, nullptr, "de_DE.UTF-8", english},
        {"", nullptr, nullptr, "de_DE.UTF-8", english},
    };
    for (const auto& c : cases) {
        const auto show = [](const char* v) { return v == nullptr ? "(unset)" : v; };
        SCOPED_TRACE(std::string("LANGUAGE=") + show(c.language) + " LC_ALL=" + show(c.lc_all) +
                     " LC_MESSAGES=" + show(c.lc_messages) + " LANG=" + show(c.lang));
        EXPECT_EQ(choose_help_language(c.language, c.lc_all, c.lc_messages, c.lang), c.expected);
    }
}

}  // namespace
}  // namespace kor
