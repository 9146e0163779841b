// Site categorisation records: the fixed table of content categories and the
// scores a site has in them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Score slots of a site; the last one names no category and stays 0.
constexpr int VEXMARKS_SLOTS = 32;
// Categories with a name.
constexpr int VEXMARKS_CATEGORIES = 31;

// One score per slot: a category's MX preference as the service gave it (a
// category the service did not name scores 0).
using VexmarkScores = std::array<uint16_t, VEXMARKS_SLOTS>;

// The category names by index, as the service names them in its answers
// and rules name them in their `categories`.
inline constexpr std::string_view VEXMARKS_CATEGORY_NAMES[VEXMARKS_CATEGORIES] = {
    "ads",
    "adult",
    "adult_education",
    "arts",
    "chat",
    "drugs",
    "education",
    "fileshare",
    "finance",
    "gambling",
    "games",
    "government",
    "hacking",
    "hate",
    "highrisk",
    "housekeeping",
    "instantmessaging",
    "jobs",
    "leisure",
    "mail",
    "multimedia",
    "news",
    "porn",
    "proxy",
    "searchengines",
    "shopping",
    "social",
    "sports",
    "systemutils",
    "travel",
    "business"};

// Index of the category named exactly `name` (letter case counts), or -1.
constexpr int vexmarks_category_index(std::string_view name) {
    for (int i = 0; i < VEXMARKS_CATEGORIES; i++)
        if (VEXMARKS_CATEGORY_NAMES[i] == name) return i;
    return -1;
}

// Longest site name a hint or cache file holds.
constexpr size_t VEXMARKS_SITE_MAX = 1024;
