// Every string id the core names has an English text.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/string_ids.h"

TEST(StringCatalogue, EveryCoreIdHasAnEnglishText) {
    const toml::table table = toml::parse_file(ORB_SOURCE_DIR "/resources/strings/en.toml");
    for (int id : core::sid::kCatalogue) {
        const auto text = table[std::to_string(id)].value<std::string>();
        EXPECT_TRUE(text && !text->empty()) << "string " << id << " has no English text";
    }
}
