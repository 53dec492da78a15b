// The page's font lists without the families a system lacks, against real
// fontconfig configurations: a private one that holds one installed font and
// a rule of each binding, and the machine's own.

#include "platform/gtk/font_lists.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace twk {
namespace {

using test::TempDir;
using test::write_text;

// One font file of the machine's and its family, for a configuration of our own.
struct SomeFont {
    std::filesystem::path file;
    std::string family;
};

SomeFont some_installed_font() {
    FcPattern* all = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(FcConfigGetCurrent(), all, objects);
    SomeFont found;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && found.family.empty(); ++i) {
        FcChar8* file = nullptr;
        FcChar8* family = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
            FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch &&
            std::string(reinterpret_cast<char*>(file)).ends_with(".ttf")) {
            found = {reinterpret_cast<char*>(file), reinterpret_cast<char*>(family)};
        }
    }
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(all);
    return found;
}

class FontLists : public ::testing::Test {
protected:
    void SetUp() override {
        font = some_installed_font();
        if (font.family.empty()) {
            GTEST_SKIP() << "no TrueType font installed";
        }
        std::filesystem::create_directories(dir / "fonts");
        std::filesystem::copy_file(font.file, dir / "fonts" / "only.ttf");
        // As on a machine without the desktops' interface fonts.
        config = make_config("Absent Interface Font");
    }
    void TearDown() override {
        for (FcConfig* made : made_configs) {
            FcConfigDestroy(made);
        }
    }

    // The one font and a rule of each kind, system-ui preferring `interface`
    // as fontconfig's own rules prefer Cantarell, Noto Sans UI and others.
    FcConfig* make_config(const std::string& interface) {
        const std::string conf =
            "<?xml version=\"1.0\"?><fontconfig><dir>" + (dir / "fonts").string() +
            "</dir><cachedir>" + (dir / "cache").string() + "</cachedir>" +
            // A metric-compatible stand-in, as Arial has.
            "<alias binding=\"same\"><family>Made Up Metric</family><accept><family>" +
            font.family + "</family></accept></alias>" +
            // A rule that renames the family outright.
            "<match target=\"pattern\"><test name=\"family\"><string>Made Up Renamed</string>"
            "</test><edit name=\"family\" mode=\"assign_replace\"><string>" +
            font.family + "</string></edit></match>" +
            // A weak fallback, as most aliases are.
            "<alias><family>Made Up Weak</family><default><family>" + font.family +
            "</family></default></alias>" +
            // Preferred stand-ins, put before the family: one installed, or none.
            "<alias><family>Made Up Preferring</family><prefer><family>Absent Face</family>"
            "<family>" +
            font.family + "</family></prefer></alias>" +
            "<alias><family>Made Up Interface</family><prefer><family>Absent Face</family>"
            "<family>Other Absent Face</family></prefer><default><family>" +
            font.family + "</family></default></alias>" +
            "<alias><family>system-ui</family><prefer><family>" + interface +
            "</family></prefer><default><family>" + font.family +
            "</family></default></alias></fontconfig>";
        const auto file = dir / ("fonts-" + std::to_string(made_configs.size()) + ".conf");
        write_text(file, conf);
        FcConfig* made = FcConfigCreate();
        made_configs.push_back(made);
        EXPECT_TRUE(
            FcConfigParseAndLoad(made, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue));
        EXPECT_TRUE(FcConfigBuildFonts(made));
        return made;
    }

    TempDir dir;
    SomeFont font;
    FcConfig* config = nullptr;
    std::vector<FcConfig*> made_configs;
};

TEST_F(FontLists, OnlyAFamilyThatNoFontAndNoStrongRuleCanAnswerIsAbsent) {
    struct Case {
        std::string family;
        bool absent;
    };
    const Case cases[] = {
        {font.family, false},
        {"Made Up Metric", false},  // the engine would take the stand-in
        {"Made Up Renamed", false}, // the engine asks for the family it became
        {"Made Up Weak", true},
        {"Segoe UI Variable Text", true},
        {"Made Up Preferring", false}, // its preferred stand-in is installed
        {"Made Up Interface", true},   // only its fallback is
        {"system-ui", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(family_surely_absent(config, c.family), c.absent) << c.family;
    }
    std::string upper = font.family;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_FALSE(family_surely_absent(config, upper)) << "family names ignore case";
}

TEST_F(FontLists, ListsNamingAnAbsentFamilyAreSetAgainWithoutItAndTheRestAsWritten) {
    const std::string css = ":root {\n  --g1: #4f46e5;\n"
                            "  --font-ui: \"Segoe UI\", 'Nirmala UI', \"" +
                            font.family +
                            "\", system-ui, sans-serif;\n"
                            "  --font-emoji:\"Made Up Weak\",\"Made Up Metric\",sans-serif}\n"
                            ".keep { --font-kept: \"" +
                            font.family +
                            "\", serif; }\n"
                            "body { font: 14px/1.45 var(--font-ui); }\n";
    EXPECT_EQ(shortened_font_lists(css, config),
              ":root {\n"
              "  --font-ui: \"" +
                  font.family +
                  "\", sans-serif !important;\n"
                  "  --font-emoji: \"Made Up Metric\", sans-serif !important;\n"
                  "}\n");
}

TEST_F(FontLists, FamiliesTheSheetDefinesItselfStay) {
    struct Case {
        std::string css;
        std::string sheet;
    };
    const std::string list = " :root { --font-ui: \"Page Emoji\", \"Made Up Weak\", sans-serif; }";
    const std::string kept = ":root {\n  --font-ui: \"Page Emoji\", sans-serif !important;\n}\n";
    const std::string dropped = ":root {\n  --font-ui: sans-serif !important;\n}\n";
    const Case cases[] = {
        {"@font-face { font-family: \"Page Emoji\"; src: local(\"Noto Color Emoji\"); }" + list,
         kept},
        // Family names ignore ASCII case; the name may stand unquoted.
        {"@font-face{src:local(x);font-family:'page EMOJI'}" + list, kept},
        {"@font-face {\n  font-family: Page Emoji;\n}" + list, kept},
        // Defined after its use, as the engine allows.
        {list + " @font-face { font-family: \"Page Emoji\"; }", kept},
        // Another family defined, or the words in a comment: no rule for it.
        {"@font-face { font-family: \"Other Emoji\"; }" + list, dropped},
        {"/* @font-face rules give font-family: \"Page Emoji\"; */" + list, dropped},
        {"@font-face { src: local(\"Page Emoji\"); }" + list, dropped},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortened_font_lists(c.css, config), c.sheet) << c.css;
    }
}

TEST_F(FontLists, NothingToSetWhenEveryListCanBeAnsweredAsWritten) {
    const char* sheets[] = {
        "",
        "body { color: red; }",
        ":root { --font-ui: sans-serif; }",
        ":root { --font-ui: \"Made Up Metric\", \"Made Up Preferring\", sans-serif; }",
        // Generic and unquoted names are the engine's, and escapes stay.
        ":root { --font-ui: Segoe, \"Made\\20Up Weak\", cursive; }",
        // Cut short: no declaration to set again.
        ":root { --font-ui: \"Made Up Weak\", sans-serif",
    };
    for (const char* css : sheets) {
        EXPECT_EQ(shortened_font_lists(css, config), "") << css;
    }
}

TEST_F(FontLists, SystemUiStaysWhereTheConfigurationHasAFontForIt) {
    const std::string css = ":root { --font-ui: \"Segoe UI\", system-ui, sans-serif; }";
    EXPECT_EQ(shortened_font_lists(css, config), ":root {\n"
                                                 "  --font-ui: sans-serif !important;\n"
                                                 "}\n");
    EXPECT_EQ(shortened_font_lists(css, make_config(font.family)),
              ":root {\n"
              "  --font-ui: system-ui, sans-serif !important;\n"
              "}\n");
}

TEST(FontListsOnThisMachine, ThePageListsKeepEveryFamilyTheMachineHas) {
    // Whatever is installed here, a list is never set again empty of
    // families the machine has, and never without its generic family.
    const std::string css = ":root { --font-ui: \"Segoe UI Variable Text\", \"Segoe UI\", "
                            "\"Nirmala UI\", system-ui, sans-serif; }";
    const std::string sheet = shortened_font_lists(css, FcConfigGetCurrent());
    if (!sheet.empty()) {
        EXPECT_NE(sheet.find(" sans-serif !important;"), std::string::npos) << sheet;
    }
    for (const char* family : {"Segoe UI Variable Text", "Segoe UI", "Nirmala UI", "system-ui"}) {
        const bool dropped = !sheet.empty() && sheet.find(family) == std::string::npos;
        EXPECT_EQ(dropped, family_surely_absent(FcConfigGetCurrent(), family)) << family;
    }
}

} // namespace
} // namespace twk
