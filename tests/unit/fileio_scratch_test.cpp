/*
 * Checks that create_scratch, given a name already in use, steps through numbered names beside it
 * until one is free and writes the chosen name back into its argument. With temp.img and temp1.img
 * present, the call opens temp2.img and leaves the existing files untouched. A free name is used
 * as given, and a name in a missing directory gives null. The scratch files and the temporary
 * directory are removed at the end.
 */
#include "fileio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(CreateScratch, TakesTheFirstFreeNameAndNeverOpensAnExistingFile)
{
    char tmpl[] = "/tmp/scratch_test.XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string taken = (dir / "temp.img").string();
    std::ofstream(taken) << "volume";
    std::ofstream((dir / "temp1.img").string()) << "another";

    std::string path = taken;
    std::FILE* f = create_scratch(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(path, (dir / "temp2.img").string());
    std::fputs("scratch", f);
    std::fclose(f);

    std::ifstream in(taken);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "volume");

    // A free name is used as given; a missing directory is an error.
    std::string fresh = (dir / "t.img").string();
    f = create_scratch(fresh);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fresh, (dir / "t.img").string());
    std::fclose(f);
    std::string nowhere = (dir / "no" / "temp.img").string();
    EXPECT_EQ(create_scratch(nowhere), nullptr);

    for (const std::string& p : {path, fresh}) {
        std::remove(p.c_str());
        release_temp(p);
    }
    fs::remove_all(dir);
}
