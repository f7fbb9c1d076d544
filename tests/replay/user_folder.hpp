#pragma once
// A folder as a user leaves it (their own files, empty folders, links in and out of it) that a clip or its
// receipt is written into, for the tests of writers that create, replace and remove files there.
#include "fakes/temp_dir.hpp"
#include "fakes/user_tree.hpp"

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace mz::replay_fixture {

struct UserFolder {
    fakes::TempDir dir;
    fakes::TempDir outside;
    const std::map<std::string, std::string> seeded = fakes::seed_user_tree(dir.path(), outside.path());

    // Everything in the folder but the writer's own files `made` (each must be there), and everything
    // outside it, is as the user left it.
    void expect_intact(const std::string& what, std::initializer_list<std::filesystem::path> made = {}) const
    {
        auto now = fakes::layout_of(dir.path());
        for (const auto& path : made)
            EXPECT_EQ(now.erase(path.lexically_relative(dir.path()).string()), 1u) << what << ": " << path << " is missing";
        EXPECT_EQ(now, seeded) << what;
        EXPECT_EQ(fakes::layout_of(outside.path()), fakes::seeded_outside_layout()) << what;
    }
};

} // namespace mz::replay_fixture
