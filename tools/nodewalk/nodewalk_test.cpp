// Tests of nodewalk as a process: dumps and summaries of built images, errors and usage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildResult;
using tavro::testing::RunChild;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// Must match the tool's usage text byte for byte: a request for help prints it on standard output,
// and a command line the tool does not take prints it on standard error.
constexpr char kUsage[] = "usage:nodewalk [{-f <file name> {-o <offset>}} {-i} | -s <file name>]\n";

// Node types of the images.
enum : int {
    // These codes are the same ones the tool's ConfigTree constants use. Codes 1, 2 and 9 print as
    // ROOT, HW_ROOT and CPU in the golden dumps.
    kRoot = 1,
    kHwRoot = 2,
    kSwRoot = 3,
    kCommunity = 5,
    kPartition = 6,
    kCpu = 9,
    kFruRoot = 20,
    kFruDesc = 21,
    kHardPartition = 27,
};

// Builds tree images of either revision: a root record and nodes appended
// one after the other, addressed by handle. Fields are written by their
// offsets in the record, so each test writes exactly what its case needs.
class ImageBuilder {
public:
    // Root and node fields are offsets from the start of their record. The exceptions are base
    // (where the root record starts in the image), linkWidth (bytes in a link field), rootSize and
    // nodeSize (record lengths), and subpacketCount and subpacketOffset, which count from a FRU
    // descriptor.
    struct Offsets {
        uint64_t base, linkWidth, wide, owner, currentOwner, id, config, affinity;
        uint64_t parent, next, previous, child, magic, fruText, name;
        uint64_t transient, current, maxPhysical, platformType, platformName, maxHandle;
        uint64_t partitions, communities, maxPartitions, varnetId, rootSize, nodeSize;
        uint64_t subpacketCount, subpacketOffset;
    };
    // The revision-5 root fills bytes 64 to 319. The first node added therefore gets handle 320 -
    // 64 = 256, printed as 100, and each later one is 128 (0x80) further on: 180, 200, 280, 300.
    static constexpr Offsets kRev5 = {64,  4,   4,   8,   12,  16,  32,  36,  40,  44,
                                      48,  52,  60,  64,  96,  72,  80,  128, 144, 152,
                                      164, 180, 184, 188, 200, 256, 128, 8,   12};
    // Revision 6 has no bytes before the root (base 0), 8-byte links and 192-byte nodes, so the
    // first node gets handle 320, printed 140, and the next 200. Its root owner field spans bytes
    // 8 to 15, so the revision written at byte 12 reads there as 6 << 32, the 600000000 of
    // RootBlock.
    static constexpr Offsets kRev6 = {0,   8,   8,   8,   16,  24,  48,  56,  64,  72,
                                      80,  88,  124, 128, 160, 136, 144, 192, 208, 216,
                                      236, 260, 268, 276, 288, 320, 192, 16,  20};

    // Any rev other than 5 takes the revision-6 layout, while the number written at byte 12 stays
    // rev.
    explicit ImageBuilder(int rev) : o_(rev == 5 ? kRev5 : kRev6) {
        // The image starts as the zero-filled root record, so every root field a test does not set
        // reads 0, which is what EmptyRoot expects.
        bytes_.assign(o_.base + o_.rootSize, 0);
        // The revision sits in 2 bytes at image offset 12: before the root in revision 5 and
        // inside it in revision 6.
        Put(12, 2, static_cast<uint64_t>(rev));
        // Handle 0 is the root, so the magic text goes into the root record. ImageErrors
        // overwrites it to get an invalid magic.
        Magic(0);
        // The node type is the first byte of each record; Add writes it the same way.
        Put(o_.base, 1, kRoot);
    }

    const Offsets& O() const { return o_; }

    // Appends a node of `type` with room for `extra` more bytes; its handle.
    int64_t Add(int type, uint64_t extra = 0) {
        // A handle is the record's distance from base, taken before the record is appended.
        const auto handle = static_cast<int64_t>(bytes_.size() - o_.base);
        // The extra bytes belong to the same node, for FRU data that node-relative offsets reach
        // beyond nodeSize; resize fills them with zeros.
        bytes_.resize(bytes_.size() + o_.nodeSize + extra, 0);
        Magic(handle);
        Node(handle, 0, 1, static_cast<uint64_t>(type));
        // last_ becomes the root's maximum handle in Bytes.
        last_ = handle;
        return handle;
    }

    // Writes `width` bytes of `value` at `offset` of node `handle`.
    void Node(int64_t handle, uint64_t offset, uint64_t width, uint64_t value) {
        // Put writes each byte through at(), so a write past the built image throws instead of
        // growing it. Add must reserve the room first.
        Put(o_.base + static_cast<uint64_t>(handle) + offset, width, value);
    }
    // The target is cut to linkWidth bytes: in revision 5, -16 is stored as FFFFFFF0 and INT32_MIN
    // as 80000000, which is why the high-bits link case uses revision 6.
    void Link(int64_t handle, uint64_t field, int64_t target) {
        Node(handle, field, o_.linkWidth, static_cast<uint64_t>(target));
    }
    // Writes the text plus a terminating NUL, text.size() + 1 bytes, each checked against the
    // image end.
    void Text(int64_t handle, uint64_t offset, const std::string& text) {
        const uint64_t at = o_.base + static_cast<uint64_t>(handle) + offset;
        for (size_t i = 0; i <= text.size(); ++i) bytes_.at(at + i) = i < text.size() ? text[i] : 0;
    }
    // Makes `child` the first child of `parent`.
    void Child(int64_t parent, int64_t child) {
        // The link is set from both ends, so the tree agrees with itself unless a test later
        // overwrites one side.
        Link(parent, o_.child, child);
        Link(child, o_.parent, parent);
    }
    // Makes `second` the next sibling of `first`.
    void Sibling(int64_t first, int64_t second) {
        Link(first, o_.next, second);
        Link(second, o_.previous, first);
    }
    void Magic(int64_t handle) { Text(handle, o_.magic, "VRNT"); }
    void Put(uint64_t offset, uint64_t width, uint64_t value) {
        // Little-endian: byte i holds bits 8i to 8i+7, so Put(12, 2, 6) writes 06 00.
        for (uint64_t i = 0; i < width; ++i)
            bytes_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }

    // The image, with the root's maximum handle at the last node unless the
    // test set one.
    std::string Bytes(bool setMaxHandle = true) {
        // With no node added, last_ is 0, so the maximum handle is the root itself. Tests that set
        // their own maximum handle pass false so it is kept.
        if (setMaxHandle) Node(0, o_.maxHandle, o_.linkWidth, static_cast<uint64_t>(last_));
        return std::string(bytes_.begin(), bytes_.end());
    }

private:
    Offsets o_;
    std::vector<uint8_t> bytes_;
    int64_t last_ = 0;
};

// The root block of an image whose root fields are all 0.
std::string EmptyRoot(int rev) {
    // The root block prints its integer fields in decimal. A zero platform name offset prints as
    // unknown and an empty varnet id as nothing, and the block ends with a blank line.
    return "tree rev is " + std::to_string(rev) +
           "\ntransient level:\t0\ncurrent level:\t0\nmax physical addr:\t0\nplatform "
           "type:\t0\nplatform name:\tunknown\npartitions:\t0\ncommunities:\t0\nmax platform "
           "partitions:\t0\nvarnet id:\t\n\n";
}

// A node block without FRU data, all other fields 0 but the links given.
std::string Block(const char* type, const char* handle, const char* parent = "0",
                  const char* next = "0", const char* previous = "0", const char* child = "0") {
    // Node fields, handles included, print in hexadecimal without a prefix (size 0x40 prints as
    // 40). A block ends with two blank lines.
    return std::string(type) + "\nsubtype:\t0\nhandle:\t" + handle +
           "\nsize:\t0\nowner:\t0\ncurrent owner:\t0\nid:\t0\nconfig:\t0\naffinity:\t0\nparent:\t" +
           parent + "\nnext sibling:\t" + next + "\nprevious sibling:\t" + previous + "\nchild:\t" +
           child + "\n\n\n";
}

// The root's node block; in revision 6 the revision lies in its owner field.
std::string RootBlock(int rev, const char* child = "0") {
    std::string block = Block("ROOT", "0", "0", "0", "0", child);
    // The first match is the owner line, because it comes before the current owner line; its 8
    // characters are replaced.
    if (rev == 6) block.replace(block.find("owner:\t0"), 8, "owner:\t600000000");
    return block;
}

class NodewalkTest : public testing::Test {
protected:
    // The file goes into the test's temporary directory; the returned path is what follows -f.
    std::string Write(const std::string& bytes, const char* name = "tree.img") {
        const std::string path = (dir_.Path() / name).string();
        WriteFile(path, bytes);
        return path;
    }
    static ChildResult Run(std::vector<std::string> args) {
        // NODEWALK becomes the first element of the argument vector, so callers pass only the
        // arguments after it.
        args.insert(args.begin(), NODEWALK);
        return RunChild(args, {}, 60000);
    }
    static void Expect(const std::vector<std::string>& args, const std::string& output,
                       int status) {
        const ChildResult result = Run(args);
        EXPECT_EQ(result.output, output) << testing::PrintToString(args);
        EXPECT_EQ(result.exitStatus, status) << testing::PrintToString(args);
    }

    TempDir dir_{"nodewalk"};
};

TEST_F(NodewalkTest, Rev5DumpMatchesGoldenText) {
    ImageBuilder image(5);
    const auto& o = image.O();
    // Root fields are addressed absolutely: base 64 plus the field's root-relative offset.
    image.Put(64 + o.transient, 8, 7);
    image.Put(64 + o.current, 8, 8);
    image.Put(64 + o.maxPhysical, 8, 4096);
    image.Put(64 + o.platformType, 8, 3);
    // The platform name field holds an offset from the root record to the text, here 220, which
    // the next call fills in.
    image.Put(64 + o.platformName, 4, 220);
    image.Text(0, 220, "Kestrel 8");
    image.Put(64 + o.partitions, 4, 2);
    image.Put(64 + o.communities, 4, 1);
    image.Put(64 + o.maxPartitions, 4, 16);
    image.Text(0, o.varnetId, "VN-17");
    const int64_t hw = image.Add(kHwRoot);
    const int64_t cpu = image.Add(kCpu);
    // 77 is no known type, so it prints as unknown node type.
    const int64_t other = image.Add(77);
    image.Child(0, hw);
    image.Child(hw, cpu);
    image.Sibling(hw, other);
    image.Link(other, o.parent, 0);
    // Subtype is the byte at offset 1 and size the 2 bytes at offset 2. Both print in hex, as do
    // owner, id and the rest, so 0xBEEF shows as BEEF.
    image.Node(cpu, 1, 1, 2);
    image.Node(cpu, 2, 2, 0x40);
    image.Node(cpu, o.owner, 4, 0x1F);
    image.Node(cpu, o.currentOwner, 4, 0x2A);
    image.Node(cpu, o.id, 8, 0xBEEF);
    image.Node(cpu, o.config, 4, 0xC0);
    image.Node(cpu, o.affinity, 4, 0xF);
    const std::string file = Write(image.Bytes());
    // The walk goes from HW_ROOT to its next sibling 200 before its child 180, so the CPU block
    // comes last.
    const std::string golden =
        "tree rev is 5\n"
        "transient level:\t7\ncurrent level:\t8\nmax physical addr:\t4096\n"
        "platform type:\t3\nplatform name:\tKestrel 8\npartitions:\t2\ncommunities:\t1\n"
        "max platform partitions:\t16\nvarnet id:\tVN-17\n\n"
        "ROOT\nsubtype:\t0\nhandle:\t0\nsize:\t0\nowner:\t0\ncurrent owner:\t0\nid:\t0\n"
        "config:\t0\naffinity:\t0\nparent:\t0\nnext sibling:\t0\nprevious sibling:\t0\n"
        "child:\t100\n\n\n"
        "HW_ROOT\nsubtype:\t0\nhandle:\t100\nsize:\t0\nowner:\t0\ncurrent owner:\t0\nid:\t0\n"
        "config:\t0\naffinity:\t0\nparent:\t0\nnext sibling:\t200\nprevious sibling:\t0\n"
        "child:\t180\n\n\n"
        "unknown node type\nsubtype:\t0\nhandle:\t200\nsize:\t0\nowner:\t0\n"
        "current owner:\t0\nid:\t0\nconfig:\t0\naffinity:\t0\nparent:\t0\nnext sibling:\t0\n"
        "previous sibling:\t100\nchild:\t0\n\n\n"
        "CPU\nsubtype:\t2\nhandle:\t180\nsize:\t40\nowner:\t1F\ncurrent owner:\t2A\n"
        "id:\tBEEF\nconfig:\tC0\naffinity:\tF\nparent:\t100\nnext sibling:\t0\n"
        "previous sibling:\t0\nchild:\t0\n\n\n";
    Expect({"-f", file}, golden, 0);
    // A file name glued to -f is parsed the same as a separate argument.
    Expect({"-f" + file}, golden, 0);  // glued form
}

// A FRU node of each revision: descriptor with its packets and the text
// listing.
TEST_F(NodewalkTest, FruNodesMatchGoldenText) {
    for (int rev : {5, 6}) {
        ImageBuilder image(rev);
        const auto& o = image.O();
        // The 256 extra bytes hold the descriptor at +200 and packets at +240 and +256, beyond the
        // 128 or 192 bytes of a node.
        const int64_t fru = image.Add(kFruDesc, 256);
        image.Child(0, fru);
        // Descriptor at +200: one FRU, three packets, the third of length 0.
        image.Node(fru, 4, 4, 200);
        // The descriptor offset and the packet offset both count from the start of the node, as
        // these writes show.
        image.Node(fru, 200, 4, 1);
        image.Node(fru, 200 + o.subpacketCount, 4, 3);
        image.Node(fru, 200 + o.subpacketOffset, 4, 240);
        // Two 16-byte packets sit back to back. The third, at 272, stays zero, so its length of 0
        // is printed as a warning.
        for (uint64_t at : {240u, 256u}) {
            image.Node(fru, at, 2, 16);
            image.Node(fru, at + 2, 2, 5);
            image.Node(fru, at + 4, 2, 6);
            image.Node(fru, at + 6, 2, 7);
            // The diag flag prints signed, so 0xFFFFFFFF shows as -1.
            image.Node(fru, at + 8, 4, 0xFFFFFFFF);
        }
        // Text items: a text, tag 3 with length 5 (next item 16 bytes on),
        // tag 2, a text, tag 4.
        uint64_t item = o.fruText + 8;
        // advance is the step to the next item. It is set apart from the length field so that the
        // two can differ.
        auto put = [&](int tag, int length, const std::string& text, uint64_t advance) {
            image.Node(fru, item, 2, static_cast<uint64_t>(tag));
            image.Node(fru, item + 2, 2, static_cast<uint64_t>(length));
            if (!text.empty()) image.Text(fru, item + 4, text);
            item += advance;
        };
        put(1, 4, "ACM", 8);
        put(3, 5, "", 16);
        put(2, 0, "", 8);
        put(1, 3, "S9", 8);
        put(4, 0, "", 8);
        // The lone node's handle depends on the layout: 256 in revision 5, 320 in revision 6.
        const std::string handle = rev == 5 ? "100" : "140";
        const std::string expected =
            EmptyRoot(rev) + RootBlock(rev, handle.c_str()) + "FRU_DESC\nsubtype:\t0\nhandle:\t" +
            handle +
            "\nsize:\t0\nowner:\t0\n"
            "current owner:\t0\nid:\t0\nconfig:\t0\naffinity:\t0\nparent:\t0\nnext sibling:\t0\n"
            "previous sibling:\t0\nchild:\t0\n\n"
            "fru count:\t1\nsubpacket count:\t3\nsubpacket offset:\t240\n"
            "\nlength:\t16\nclass:\t5\ntype:\t6\nrev:\t7\ndiag flag:\t-1\n"
            "\nlength:\t16\nclass:\t5\ntype:\t6\nrev:\t7\ndiag flag:\t-1\n"
            "\nwarning:\tpacket len:\t0\n\n"
            "manufacturer:\tACM\nmodel:\tpart num:\tserial num:\tS9\nfirmware rev:\t\n\n";
        SCOPED_TRACE(rev);
        Expect({"-f", Write(image.Bytes())}, expected, 0);
    }
}

TEST_F(NodewalkTest, FruDescriptorWithoutSubpacketOffsetWarns) {
    ImageBuilder image(6);
    // A CPU node with a nonzero descriptor offset still gets its descriptor printed. The subpacket
    // count is 2 but the offset is left at 0, which the dump reports as a warning.
    const int64_t fru = image.Add(kCpu, 64);
    image.Child(0, fru);
    image.Node(fru, 4, 4, 192);
    image.Node(fru, 192 + image.O().subpacketCount, 4, 2);
    const std::string out = Run({"-f", Write(image.Bytes())}).output;
    EXPECT_NE(out.find("child:\t0\n\nfru count:\t0\nsubpacket count:\t2\n"
                       "warning:\tsubpacket offset:\t0\n\n"),
              std::string::npos)
        << out;
}

TEST_F(NodewalkTest, InvalidFruTagEndsTheListingButNotTheDump) {
    ImageBuilder image(5);
    // The CPU sibling shows that the dump goes on after the FRU listing fails.
    const int64_t fru = image.Add(kFruRoot);
    const int64_t cpu = image.Add(kCpu);
    image.Child(0, fru);
    image.Sibling(fru, cpu);
    const uint64_t item = image.O().fruText + 8;
    image.Node(fru, item, 2, 1);
    image.Node(fru, item + 2, 2, 2);
    image.Text(fru, item + 4, "A");
    // The listing prints tag 9's error text in place of the model value, then the walk reaches the
    // CPU sibling and the run exits 0.
    image.Node(fru, item + 8, 2, 9);
    const ChildResult result = Run({"-f", Write(image.Bytes())});
    EXPECT_NE(result.output.find("manufacturer:\tA\nmodel:\tinvalid tag value\n\nCPU\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.exitStatus, 0);

    // Second run: the second item becomes a text item again, so the failure now comes from its
    // length, not its tag.
    image.Node(fru, item + 8, 2, 1);
    image.Node(fru, item + 10, 2, 0x8000);  // negative length
    EXPECT_NE(Run({"-f", Write(image.Bytes())}).output.find("model:\tinvalid tag length\n\nCPU"),
              std::string::npos);
}

// Each node is the other's next and previous sibling. The dump must print both once and end
// instead of looping.
TEST_F(NodewalkTest, MutualSiblingsArePrintedOnce) {
    ImageBuilder image(6);
    const int64_t a = image.Add(kCpu);
    const int64_t b = image.Add(kCpu);
    image.Child(0, a);
    image.Sibling(a, b);
    image.Sibling(b, a);
    image.Link(a, image.O().parent, 0);
    Expect({"-f", Write(image.Bytes())},
           EmptyRoot(6) + RootBlock(6, "140") + Block("CPU", "140", "0", "200", "200") +
               Block("CPU", "200", "0", "140", "140"),
           0);
}

TEST_F(NodewalkTest, WalkVisitsPreviousThenNextThenChildThenParent) {
    // The root's child is the middle of three siblings; the last one has a
    // child whose parent link leads back to an unvisited node.
    ImageBuilder image(5);
    const int64_t first = image.Add(kCpu);     // 100
    const int64_t middle = image.Add(kCpu);    // 180
    const int64_t last = image.Add(kCpu);      // 200
    const int64_t leaf = image.Add(kCpu);      // 280
    const int64_t stray = image.Add(kHwRoot);  // 300, reached only as leaf's parent
    image.Link(0, image.O().child, middle);
    image.Sibling(first, middle);
    image.Sibling(middle, last);
    image.Link(last, image.O().child, leaf);
    image.Link(leaf, image.O().parent, stray);
    // From 180 the walk takes the previous sibling 100, whose links lead only to visited nodes,
    // then the next sibling 200, then 200's child 280, then 280's parent 300, which nothing else
    // links to.
    Expect({"-f", Write(image.Bytes())},
           EmptyRoot(5) + RootBlock(5, "180") + Block("CPU", "180", "0", "200", "100") +
               Block("CPU", "100", "0", "180") + Block("CPU", "200", "0", "0", "180", "280") +
               Block("CPU", "280", "300") + Block("HW_ROOT", "300"),
           0);
}

TEST_F(NodewalkTest, LongSiblingChainIsWalkedWhole) {
    // 100000 nodes of 128 bytes make a 12800320-byte image whose last handle, 256 + 99999 * 128 =
    // 12800128, fits a 32-bit link. Every node must be printed and the run must exit 0.
    constexpr int kNodes = 100000;
    ImageBuilder image(5);
    int64_t previous = 0;
    for (int i = 0; i < kNodes; ++i) {
        const int64_t node = image.Add(kCpu);
        if (previous)
            image.Sibling(previous, node);
        else
            image.Child(0, node);
        previous = node;
    }
    const ChildResult result = Run({"-f", Write(image.Bytes())});
    ASSERT_EQ(result.exitStatus, 0);
    size_t blocks = 0;
    // Each block follows the blank lines that end the previous one, so "\nCPU\n" matches exactly
    // once per CPU block, the first included.
    for (size_t at = result.output.find("\nCPU\n"); at != std::string::npos;
         at = result.output.find("\nCPU\n", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, static_cast<size_t>(kNodes));
}

TEST_F(NodewalkTest, ValuesAbove32BitsArePrintedWhole) {
    ImageBuilder image(6);
    const int64_t cpu = image.Add(kCpu);
    image.Child(0, cpu);
    // The revision-6 id is 8 bytes and prints in hex. With base 0 the next write is absolute, and
    // the transient level prints in decimal, 0x100000001 as 4294967297, so neither value may be
    // cut to 32 bits.
    image.Node(cpu, image.O().id, 8, 0x123456789ABCull);
    image.Put(image.O().transient, 8, 0x100000001ull);
    const std::string out = Run({"-f", Write(image.Bytes())}).output;
    EXPECT_NE(out.find("transient level:\t4294967297\n"), std::string::npos) << out;
    EXPECT_NE(out.find("id:\t123456789ABC\n"), std::string::npos) << out;
}

// A tree for the summary: SW_ROOT among the root's children, hard
// partitions below it, a community with partitions in the one in use.
struct SummaryTree {
    explicit SummaryTree(int rev) : image(rev) {
        const auto& o = image.O();
        const int64_t hw = image.Add(kHwRoot);
        software = image.Add(kSwRoot);
        image.Child(0, hw);
        image.Sibling(hw, software);
        // Only inUse has a community below it. unused holds a CPU, so the summary has to pass over
        // it along the sibling chain.
        unused = image.Add(kHardPartition);
        const int64_t cpu = image.Add(kCpu);
        inUse = image.Add(kHardPartition);
        community = image.Add(kCommunity);
        const int64_t p1 = image.Add(kPartition);
        const int64_t p2 = image.Add(kPartition);
        image.Child(software, unused);
        image.Child(unused, cpu);
        image.Sibling(unused, inUse);
        image.Child(inUse, community);
        image.Child(community, p1);
        image.Sibling(p1, p2);
        image.Node(inUse, o.id, 8, 4);
        image.Node(p1, o.id, 8, 1);
        image.Text(p1, o.name, "alpha");
        // The expected summary shows 0xFFFFFFFF as -1 in both revisions, though the revision-6 id
        // field is 8 bytes wide.
        image.Node(p2, o.id, 8, 0xFFFFFFFF);
        image.Text(p2, o.name, "beta");
    }
    // Built with the chosen revision. The handles below let a case break one part of the tree.
    ImageBuilder image;
    int64_t software, unused, inUse, community;
};

TEST_F(NodewalkTest, SummaryPrintsTheHardPartitionInUse) {
    for (int rev : {5, 6}) {
        SummaryTree tree(rev);
        const std::string file = Write(tree.image.Bytes());
        Expect({"-f", file, "-i"}, "hard: 4\nsoft: 1,alpha\nsoft: -1,beta\n", 0);
        // -o0 reads from the first byte, the same as giving no offset.
        Expect({"-f" + file, "-o0", "-i"}, "hard: 4\nsoft: 1,alpha\nsoft: -1,beta\n", 0);
    }
}

TEST_F(NodewalkTest, SummaryErrors) {
    // Each case breaks one step of the summary's path and expects whatever was printed before the
    // failure, followed by the failure's text and status 1.
    struct Case {
        const char* name;
        void (*change)(SummaryTree&);
        const char* output;
    } cases[] = {
        {"no community anywhere", [](SummaryTree& t) { t.image.Node(t.community, 0, 1, kCpu); },
         "Hard partition node not found\n"},
        {"no software root", [](SummaryTree& t) { t.image.Node(t.software, 0, 1, kCpu); },
         "Sib node not found\n"},
        {"empty software root",
         [](SummaryTree& t) { t.image.Link(t.software, t.image.O().child, 0); },
         "Hard partition node not found\n"},
        {"no hard partition",
         [](SummaryTree& t) {
             // With both hard partitions retyped, the sibling search below SW_ROOT finds none.
             t.image.Node(t.unused, 0, 1, kCpu);
             t.image.Node(t.inUse, 0, 1, kCpu);
         },
         "Sib node not found\n"},
        {"hard partitions in a ring",
         [](SummaryTree& t) {
             t.image.Node(t.community, 0, 1, kCpu);
             // The community is gone and the second hard partition links back to the first. The
             // seen set ends the chain, so the result is "not found" rather than a loop.
             t.image.Link(t.inUse, t.image.O().next, t.unused);
         },
         "Hard partition node not found\n"},
        {"a member that is no partition",
         [](SummaryTree& t) {
             // Nodes were appended as community, p1, p2, so two node sizes past the community is
             // p2. The hard line and the first partition print before the failure.
             t.image.Node(t.community + 2 * static_cast<int64_t>(t.image.O().nodeSize), 0, 1, kCpu);
         },
         "hard: 4\nsoft: 1,alpha\nExpected partition node\n"},
    };
    for (const Case& c : cases) {
        // Only revision 5 is tried, and each case starts from a fresh tree.
        SummaryTree tree(5);
        c.change(tree);
        const ChildResult result = Run({"-f", Write(tree.image.Bytes()), "-i"});
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_EQ(result.exitStatus, 1) << c.name;
    }
}

TEST_F(NodewalkTest, ImageErrors) {
    ImageBuilder good(6);
    const std::string goodBytes = good.Bytes();
    // Builds a revision-5 image and overwrites its revision field with value.
    auto rev = [](int value) {
        ImageBuilder image(5);
        image.Put(12, 2, static_cast<uint64_t>(value));
        return image.Bytes();
    };
    ImageBuilder badLink(6);
    const int64_t node = badLink.Add(kCpu);
    badLink.Child(0, node);
    // Revision 6 keeps all 8 bytes of a link, so a bit above 32 is printed whole (100000040) and
    // the handle is rejected.
    badLink.Link(node, badLink.O().next, static_cast<int64_t>(0x100000000ll + 64));
    ImageBuilder past(5);
    const int64_t beyond = past.Add(kCpu);
    past.Child(0, beyond);
    // The maximum handle is set far past the image so that the next link 0x7FFFFF00 is below it.
    // The read must still fail, because that record lies outside the bytes.
    past.Node(0, past.O().maxHandle, 4, 0x7FFFFFFF);
    past.Link(beyond, past.O().next, 0x7FFFFF00);
    // A revision-5 link is 32 bits wide: one with its top bit set is printed
    // in its own 32 bits (and, as a negative handle, is invalid).
    ImageBuilder negativeLink(5);
    const int64_t linked = negativeLink.Add(kCpu);
    negativeLink.Child(0, linked);
    negativeLink.Link(linked, negativeLink.O().next, -16);
    negativeLink.Link(linked, negativeLink.O().previous, static_cast<int64_t>(INT32_MIN));
    ImageBuilder noMagic(5);
    noMagic.Text(0, noMagic.O().magic, "VRNX");
    ImageBuilder negativeMax(5);
    // In a 32-bit field 0xFFFFFFFF is negative, so the dump stops after the root fields, before
    // the root block.
    negativeMax.Node(0, negativeMax.O().maxHandle, 4, 0xFFFFFFFF);
    ImageBuilder packetOutside(5);
    const int64_t fru = packetOutside.Add(kCpu);
    packetOutside.Child(0, fru);
    // Descriptor at +64 of the CPU node: a count of 1 at +72 and the packet offset 0x7FFFFF00 at
    // +76, printed in decimal as 2147483392. Reading a packet there is an invalid handle.
    packetOutside.Node(fru, 4, 4, 64);
    packetOutside.Node(fru, 64 + 8, 4, 1);
    packetOutside.Node(fru, 64 + 12, 4, 0x7FFFFF00);

    // head5 is everything a revision-5 case prints before failing on the root; root6 adds the
    // revision-6 root block, whose one child is at 140.
    const std::string head5 = EmptyRoot(5);
    const std::string root6 = EmptyRoot(6) + RootBlock(6, "140");
    struct Case {
        const char* name;
        std::string bytes;
        bool setMax;
        std::string output;
    } cases[] = {
        {"revision 7", rev(7), false, "invalid config tree rev\n"},
        {"revision 4", rev(4), false, "invalid config tree rev\n"},
        {"too short for a revision", "0123456789", false, "invalid config tree rev\n"},
        {"root cut off", goodBytes.substr(0, 200), false, "tree rev is 6\ninvalid handle\n"},
        {"high link bits", badLink.Bytes(), false,
         root6 + Block("CPU", "140", "0", "100000040") + "invalid handle\n"},
        {"link outside the image", past.Bytes(false), false,
         head5 + RootBlock(5, "100") + Block("CPU", "100", "0", "7FFFFF00") + "invalid handle\n"},
        {"negative revision-5 links", negativeLink.Bytes(), false,
         head5 + RootBlock(5, "100") + Block("CPU", "100", "0", "FFFFFFF0", "80000000") +
             "invalid handle\n"},
        {"root without magic", noMagic.Bytes(), false, head5 + "invalid magic\n"},
        {"negative maximum handle", negativeMax.Bytes(false), false, head5 + "invalid handle\n"},
    };
    for (const Case& c : cases) {
        const ChildResult result = Run({"-f", Write(c.bytes)});
        EXPECT_EQ(result.output, c.output) << c.name;
        EXPECT_EQ(result.exitStatus, 1) << c.name;
    }
    const ChildResult outside = Run({"-f", Write(packetOutside.Bytes())});
    EXPECT_TRUE(outside.output.ends_with("subpacket offset:\t2147483392\n\ninvalid handle\n"))
        << outside.output;
    EXPECT_EQ(outside.exitStatus, 1);
}

TEST_F(NodewalkTest, OffsetSelectsTheImageInsideTheFile) {
    ImageBuilder image(6);
    const std::string bytes = image.Bytes();
    // Four junk bytes come before the image, so -o 4 puts the revision at file byte 16.
    const std::string file = Write("junk" + bytes);
    const std::string expected = EmptyRoot(6) + RootBlock(6);
    Expect({"-f", file, "-o", "4"}, expected, 0);
    Expect({"-f" + file, "-o4"}, expected, 0);
    // Each failure names the file and why, after the reader's own text.
    const std::string size = std::to_string(bytes.size() + 4);
    // An offset equal to the file's size leaves nothing to read. One byte more, or a negative
    // offset, lies outside the file.
    Expect({"-f", file, "-o", size},
           "fread failed: " + file + ": there is nothing to read from the offset\n", 1);
    Expect({"-f", file, "-o", std::to_string(bytes.size() + 5)},
           "fread failed: " + file + ": the offset " + std::to_string(bytes.size() + 5) +
               " lies outside its " + size + " bytes\n",
           1);
    // The glued form; atoi reads -3 from it.
    Expect({"-f", file, "-o-3"},
           "fread failed: " + file + ": the offset -3 lies outside its " + size + " bytes\n", 1);
    const std::string missing = (dir_.Path() / "missing").string();
    Expect({"-f", missing}, "fstat failed: " + missing + ": No such file or directory\n", 1);
    // A pipe planted under the name is not read (nor waited on).
    const std::string pipe = (dir_.Path() / "pipe").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Expect({"-f", pipe}, "fread failed: " + pipe + ": it is not a regular file\n", 1);
    // A directory is refused with the same text as the pipe.
    Expect({"-f", dir_.Path().string()},
           "fread failed: " + dir_.Path().string() + ": it is not a regular file\n", 1);
}

// A request for help prints the usage on standard output (status 0); a
// command line the program does not take prints it on standard error
// (status 2).
TEST_F(NodewalkTest, CommandLines) {
    // Every case that names this file is a misused command line, rejected before the image is
    // read.
    const std::string file = Write(ImageBuilder(5).Bytes());
    // Without -f, each mode reads the running system's tree, which fails on this platform: the
    // error goes to standard output with status 1. Help counts only as the sole argument, so
    // --help followed by -f is misuse.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {{}, "unsupported operating system\n", "", 1},
        {{"-i"}, "unsupported operating system\n", "", 1},
        {{"-s", "saved.img"}, "unsupported operating system\n", "", 1},
        {{"-ssaved.img"}, "unsupported operating system\n", "", 1},
        {{"--help"}, kUsage, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"-?"}, kUsage, "", 0},
        {{"-f"}, "", kUsage, 2},
        {{"-x"}, "", kUsage, 2},
        {{"word"}, "", kUsage, 2},
        {{"-i", "-f", file}, "", kUsage, 2},
        {{"-f", file, "-o"}, "", kUsage, 2},
        {{"-f", file, "-i", "-i"}, "", kUsage, 2},
        {{"-f", file, "-ix"}, "", kUsage, 2},
        {{"-f", file, "extra"}, "", kUsage, 2},
        {{"-"}, "", kUsage, 2},
        {{""}, "", kUsage, 2},
        {{"-s"}, "", kUsage, 2},
        {{"-o4"}, "", kUsage, 2},
        {{"--help", "-f"}, "", kUsage, 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {NODEWALK};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Standard output and standard error are captured apart, so each case can check which
        // stream got the usage.
        const tavro::testing::ChildStreams run = tavro::testing::RunChildStreams(argv);
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(run.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(run.exitStatus, c.status) << testing::PrintToString(c.args);
    }
}

}  // namespace
