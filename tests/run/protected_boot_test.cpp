// The real software the machine's protected mode opens: Debian's SeaBIOS runs its POST on
// x86run's PC and boots a disk holding GRUB (boot.img and a core.img of grub-mkimage with an
// embedded configuration of ours), whose core runs in protected mode, prints our line on the
// serial console and halts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ProtectedBoot, SeaBiosBootsGrubWhichPrintsOurLineOnTheSerialConsole) {
    const fs::path bios = "/usr/share/seabios/bios.bin";
    const fs::path boot = "/usr/lib/grub/i386-pc/boot.img";
    if (!fs::exists(bios) || !fs::exists(boot) || std::system("command -v grub-mkimage >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs Debian's seabios, grub-pc-bin and grub-common (bios.bin, boot.img, grub-mkimage)";
    const fs::path dir = fs::temp_directory_path() / ("x86vm_protected_boot_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream cfg(dir / "embed.cfg");
        cfg << "serial --unit=0 --speed=9600\nterminal_output serial\necho \"a line from our grub.cfg\"\nhalt\n";
    }
    const std::string make = "grub-mkimage -O i386-pc -c '" + (dir / "embed.cfg").string() + "' -p '(hd0)' -o '" +
                             (dir / "core.img").string() + "' biosdisk serial terminal echo halt";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::string image(4 << 20, '\0');
    image.replace(0, 512, slurp(boot));
    const std::string core = slurp(dir / "core.img");
    image.replace(512, core.size(), core);
    {
        std::ofstream out(dir / "grub.img", std::ios::binary);
        out << image;
    }
    const testproc::Outcome o = testproc::run({{X86RUN_PATH, "--bios", bios.string(), "--disk",
                                                (dir / "grub.img").string(), "--serial", "--max-instructions",
                                                "400000000"}});
    fs::remove_all(dir);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("SeaBIOS (version"), std::string::npos) << o.err;  // the POST's debug port
    EXPECT_NE(o.err.find("Booting from Hard Disk..."), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("a line from our grub.cfg"), std::string::npos) << o.out;
}

}  // namespace
