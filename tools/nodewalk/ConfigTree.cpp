// The partition configuration tree reader: loading images, node access, dump and summary.
#include "tools/nodewalk/ConfigTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

// Compared with the four bytes at each node's magic offset; Fetch throws InvalidMagic when they
// differ.
constexpr char kMagic[4] = {'V', 'R', 'N', 'T'};
// The revision is a 2-byte little-endian number at byte 12, and only 5 and 6 are accepted.
constexpr uint64_t kRevisionOffset = 12;
// BinFile grows its buffer by at most this much per read, so memory follows the bytes actually
// delivered rather than the size stat reported.
constexpr size_t kReadChunk = 1 << 20;

// Where each revision keeps the fields the reader interprets: offsets in
// a node, in the root record and in a FRU descriptor, and field widths.
struct Layout {
    // Offset of the root record, which is also node handle 0 (64 in revision 5, 0 in revision 6);
    // all node offsets below are relative to a node's start.
    uint64_t base;
    int linkWidth;
    int wideWidth;  // owner, current owner, config, affinity
    uint64_t owner, currentOwner, id, config, affinity;
    uint64_t parent, next, previous, child, magic, record, fruText, name;
    // Root record.
    uint64_t transient, current, maxPhysical, platformType, platformName;
    uint64_t maxHandle, partitions, communities, maxPartitions, varnetId, rootEnd;
    // Width in bytes of the partition and community counts: 4 in revision 5, 8 in revision 6.
    int rootCountWidth;  // partitions and communities
    // FRU descriptor.
    uint64_t subpacketCount, subpacketOffset, descriptorSize;
};

// Values in field order. For example, revision 5 has 4-byte links at 40, 44, 48 and 52, the magic
// at 60 and a 64-byte record; revision 6 has 8-byte links at 64 through 88, the magic at 124 and a
// 128-byte record.
constexpr Layout kRev5 = {64, 4,  4,   8,   12,  16,  32,  36,  40,  44,  48,  52, 60, 64, 64, 96,
                          72, 80, 128, 144, 152, 164, 180, 184, 188, 200, 192, 4,  8,  12, 16};
constexpr Layout kRev6 = {0,   8,   8,   8,   16,  24,  48,  56,  64,  72,  80,
                          88,  124, 128, 128, 160, 136, 144, 192, 208, 216, 236,
                          260, 268, 276, 288, 280, 8,   16,  20,  24};

// Any revision other than 5 gets the revision-6 layout; SetUpRevision admits only 5 or 6 before
// any call.
const Layout& LayoutOf(int rev) { return rev == 5 ? kRev5 : kRev6; }

// Indexed by the low byte of a node's type code. Slot 0 is never returned because TypeName rejects
// codes below 1.
constexpr const char* kTypeNames[] = {nullptr,
                                      "ROOT",
                                      "HW_ROOT",
                                      "SW_ROOT",
                                      "TEMPLATE_ROOT",
                                      "COMMUNITY",
                                      "PARTITION",
                                      "SBB",
                                      "PSEUDO",
                                      "CPU",
                                      "MEMORY_SUB",
                                      "MEMORY_DESC",
                                      "MEMORY_CTRL",
                                      "IOP",
                                      "HOSE",
                                      "BUS",
                                      "IO_CTRL",
                                      "SLOT",
                                      "CPU_MODULE",
                                      "POWER_ENVIR",
                                      "FRU_ROOT",
                                      "FRU_DESC",
                                      "SMB",
                                      "CAB",
                                      "CHASSIS",
                                      "EXP_CHASSIS",
                                      "SYS_INTER_SWITCH",
                                      "HARD_PARTITION",
                                      "LAST"};

// "%d" of a value: below 2^32 exactly as the 32-bit conversion shows it,
// above that the whole signed value.
std::string SignedText(uint64_t value) {
    // Twenty characters hold any int64 with its sign, and 24 leaves room for the NUL.
    char number[24];
    // For example, 0xFFFFFFFF prints as "-1", while 0x100000000 prints as "4294967296".
    if (value >> 32 == 0)
        std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(value));
    else
        std::snprintf(number, sizeof number, "%" PRId64, static_cast<int64_t>(value));
    return number;
}

// Throws `failure` with, after its own text, the file and why: the
// system's reason, or what the file lacks.
[[noreturn]] void FailOn(const Exception& failure, const char* name, const std::string& why) {
    throw Exception(std::string(failure.Text()) + ": " + name + ": " + why);
}

// Printed in this order, one per tag-length item in PrintFruText.
constexpr const char* kFruLabels[] = {"manufacturer", "model", "part num", "serial num",
                                      "firmware rev"};

}  // namespace

// Reads the file from `offset` to its end into bytes_. Each failure throws an exception that names
// the file and the reason.
BinFile::BinFile(const char* name, int64_t offset) {
    const auto fail = [name](const Exception& failure, const std::string& why) {
        FailOn(failure, name, why);
    };
    struct stat info;
    // stat gives the size that fixes how many bytes must be read.
    if (stat(name, &info) != 0) fail(FstatFailed(), std::strerror(errno));
    // Nothing is allocated for an offset outside the file: the read
    // of a negative length cannot deliver.
    if (offset < 0 || offset > info.st_size)
        fail(FreadFailed(), "the offset " + std::to_string(offset) + " lies outside its " +
                                std::to_string(info.st_size) + " bytes");
    // For example, a 100-byte file read from offset 40 gives 60 bytes.
    const auto length = static_cast<uint64_t>(info.st_size - offset);
    // A pipe or device planted under the name could block the open or
    // the read: only a regular file is read.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(OpenFailed(), std::strerror(errno));
    struct stat opened;
    // Checks the file actually opened, not just the name stat saw earlier.
    const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    std::FILE* in = regular ? fdopen(fd, "rb") : nullptr;
    if (!in) {
        // errno is saved first because close may change it.
        const int error = errno;
        close(fd);
        fail(FreadFailed(), regular ? std::strerror(error) : "it is not a regular file");
    }
    if (std::fseek(in, static_cast<long>(offset), SEEK_SET) != 0) {
        const int error = errno;
        std::fclose(in);
        fail(FreadFailed(), std::strerror(error));
    }
    // Each pass grows the buffer by at most one chunk, then shrinks it back to what fread
    // delivered; a short read (end of file or error) ends the loop.
    while (bytes_.size() < length) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(kReadChunk, length - bytes_.size()));
        const size_t have = bytes_.size();
        bytes_.resize(have + want);
        const size_t got = std::fread(bytes_.data() + have, 1, want, in);
        bytes_.resize(have + got);
        if (got < want) break;
    }
    // Both are taken before fclose, which may change errno.
    const bool failedRead = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    // An offset equal to the file's size is rejected here, after the file is closed.
    if (length == 0) fail(FreadFailed(), "there is nothing to read from the offset");
    // A file that shrank after stat fails here; bytes beyond the size stat gave are never read.
    if (bytes_.size() != length)
        fail(FreadFailed(), failedRead ? std::strerror(error) : "it ended before its size");
}

void BinFile::Save(const char* name) const {
    // O_NOFOLLOW refuses a link as the last part of the name, and O_TRUNC replaces any old
    // contents; mode 0644 applies only when the file is created.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0) close(fd);
        throw OpenFailed();
    }
    // An empty buffer counts as fully written. With one item of size() bytes, fwrite returns 1
    // only when every byte went out.
    bool whole = bytes_.empty() || std::fwrite(bytes_.data(), bytes_.size(), 1, file) == 1;
    // fclose flushes the buffered data, so a failed flush also fails the save.
    if (std::fclose(file) != 0) whole = false;
    if (!whole) throw FwriteFailed();
}

// Always throws, carrying only the UnsupportedOS text.
ConfigTreeSys::ConfigTreeSys() { throw Exception(UnsupportedOS().Text()); }

ConfigTree::ConfigTree(const std::vector<uint8_t>& image, std::FILE* out)
    : image_(image), out_(out) {}

const char* ConfigTree::TypeName(int code) {
    // Only the low byte counts: 0x106 gives "PARTITION", while 0 or anything above 28 gives
    // "unknown node type".
    code &= 0xFF;
    if (code < 1 || code >= static_cast<int>(std::size(kTypeNames))) return "unknown node type";
    return kTypeNames[code];
}

bool ConfigTree::Fits(uint64_t offset, uint64_t length) const {
    // Written as a subtraction so offset + length cannot wrap. With a 100-byte image, offset 96
    // and length 4 fit; offset 97 does not.
    return offset <= image_.size() && length <= image_.size() - offset;
}

// Little-endian: the loop starts at the highest byte, so bytes 01 02 give 0x0201. A read past the
// image throws InvalidHandle.
uint64_t ConfigTree::U(uint64_t offset, int width) const {
    if (!Fits(offset, static_cast<uint64_t>(width))) throw InvalidHandle();
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | image_[offset + static_cast<uint64_t>(i)];
    return value;
}

// Sign-extends a narrower field. For width 2 and 0xFFFE, the sign bit is 0x8000; 0xFFFE ^ 0x8000 =
// 0x7FFE, and 0x7FFE - 0x8000 wraps to -2. Width 8 needs no extension.
int64_t ConfigTree::S(uint64_t offset, int width) const {
    const uint64_t value = U(offset, width);
    if (width == 8) return static_cast<int64_t>(value);
    const uint64_t sign = uint64_t{1} << (width * 8 - 1);
    return static_cast<int64_t>((value ^ sign) - sign);
}

// An offset outside the image gives an empty string; text with no NUL runs to the end of the
// image.
std::string ConfigTree::Text(int64_t offset) const {
    if (offset < 0 || static_cast<uint64_t>(offset) >= image_.size()) return {};
    const auto* begin = reinterpret_cast<const char*>(image_.data()) + offset;
    const size_t room = image_.size() - static_cast<uint64_t>(offset);
    const void* nul = std::memchr(begin, '\0', room);
    return std::string(begin, nul ? static_cast<const char*>(nul) - begin : room);
}

// Must run before anything that calls LayoutOf(rev_). An image too short to hold the revision also
// throws InvalidConfigTreeRev.
void ConfigTree::SetUpRevision() {
    if (!Fits(kRevisionOffset, 2)) throw InvalidConfigTreeRev();
    const auto rev = static_cast<int>(U(kRevisionOffset, 2));
    if (rev != 5 && rev != 6) throw InvalidConfigTreeRev();
    rev_ = rev;
}

// Sets base_ and maxHandle_, which Fetch relies on. The whole root record, up to rootEnd, must lie
// in the image.
void ConfigTree::SetUpRoot() {
    const Layout& layout = LayoutOf(rev_);
    base_ = layout.base;
    if (!Fits(base_, layout.rootEnd)) throw InvalidHandle();
    maxHandle_ = S(base_ + layout.maxHandle, layout.linkWidth);
}

// A handle is a byte offset from base_, from 0 to maxHandle_. For example, handle 256 starts at
// 256 in revision 6 and at 320 in revision 5. The whole record must fit and carry the magic.
ConfigTree::Node ConfigTree::Fetch(int64_t handle) const {
    const Layout& layout = LayoutOf(rev_);
    if (handle < 0 || handle > maxHandle_) throw InvalidHandle();
    const uint64_t start = base_ + static_cast<uint64_t>(handle);
    if (!Fits(base_, static_cast<uint64_t>(handle)) || !Fits(start, layout.record))
        throw InvalidHandle();
    if (std::memcmp(image_.data() + start + layout.magic, kMagic, sizeof kMagic) != 0)
        throw InvalidMagic();
    Node node;
    node.handle = handle;
    node.start = start;
    // These header fields sit at the same offsets in both revisions. `id` is 8 bytes wide in both.
    node.type = static_cast<int>(U(start, 1));
    node.subtype = static_cast<int>(U(start + 1, 1));
    node.size = static_cast<unsigned>(U(start + 2, 2));
    node.fruOffset = static_cast<int32_t>(S(start + 4, 4));
    node.owner = U(start + layout.owner, layout.wideWidth);
    node.currentOwner = U(start + layout.currentOwner, layout.wideWidth);
    node.id = U(start + layout.id, 8);
    node.config = U(start + layout.config, layout.wideWidth);
    node.affinity = U(start + layout.affinity, layout.wideWidth);
    node.parent = S(start + layout.parent, layout.linkWidth);
    node.next = S(start + layout.next, layout.linkWidth);
    node.previous = S(start + layout.previous, layout.linkWidth);
    node.child = S(start + layout.child, layout.linkWidth);
    return node;
}

// Follows next-sibling links until a node of `type` turns up. `seen` belongs to the caller, so a
// handle met before, or handle 0, ends the search with SibNodeNotFound.
ConfigTree::Node ConfigTree::SiblingOfType(int64_t handle, int type,
                                           std::unordered_set<int64_t>& seen) const {
    while (handle != 0 && seen.insert(handle).second) {
        Node node = Fetch(handle);
        if ((node.type & 0xFF) == type) return node;
        handle = node.next;
    }
    throw SibNodeNotFound();
}

void ConfigTree::PrintRoot() {
    const Layout& layout = LayoutOf(rev_);
    const uint64_t root = base_;
    std::fprintf(out_, "transient level:\t%" PRIu64 "\n", U(root + layout.transient, 8));
    std::fprintf(out_, "current level:\t%" PRIu64 "\n", U(root + layout.current, 8));
    std::fprintf(out_, "max physical addr:\t%" PRIu64 "\n", U(root + layout.maxPhysical, 8));
    std::fprintf(out_, "platform type:\t%" PRIu64 "\n", U(root + layout.platformType, 8));
    // The platform name is stored as an offset from the root record; zero or a negative offset
    // prints "unknown".
    const int64_t nameOffset = S(root + layout.platformName, 4);
    const std::string name =
        nameOffset <= 0 ? "unknown" : Text(static_cast<int64_t>(root) + nameOffset);
    std::fprintf(out_, "platform name:\t%s\n", name.c_str());
    std::fprintf(out_, "partitions:\t%" PRIu64 "\n",
                 U(root + layout.partitions, layout.rootCountWidth));
    std::fprintf(out_, "communities:\t%" PRIu64 "\n",
                 U(root + layout.communities, layout.rootCountWidth));
    std::fprintf(out_, "max platform partitions:\t%" PRIu64 "\n",
                 U(root + layout.maxPartitions, 4));
    std::fprintf(out_, "varnet id:\t%s\n",
                 Text(static_cast<int64_t>(root + layout.varnetId)).c_str());
    std::fprintf(out_, "\n");
}

void ConfigTree::PrintNode(const Node& node) {
    // A link is shown in its own width: a revision-5 link of FFFFFFF0 is
    // not sign-extended to 64 bits.
    const int linkBits = LayoutOf(rev_).linkWidth * 8;
    // Revision 5 gives 32 bits and a mask of 0xFFFFFFFF. The 64-bit case avoids shifting by the
    // full width, which C++ leaves undefined.
    const uint64_t linkMask = linkBits >= 64 ? ~uint64_t{0} : (uint64_t{1} << linkBits) - 1;
    auto link = [linkMask](int64_t value) { return static_cast<uint64_t>(value) & linkMask; };
    std::fprintf(out_, "%s\n", TypeName(node.type));
    std::fprintf(out_, "subtype:\t%d\n", node.subtype);
    std::fprintf(out_, "handle:\t%" PRIX64 "\n", link(node.handle));
    std::fprintf(out_, "size:\t%X\n", node.size);
    std::fprintf(out_, "owner:\t%" PRIX64 "\n", node.owner);
    std::fprintf(out_, "current owner:\t%" PRIX64 "\n", node.currentOwner);
    std::fprintf(out_, "id:\t%" PRIX64 "\n", node.id);
    std::fprintf(out_, "config:\t%" PRIX64 "\n", node.config);
    std::fprintf(out_, "affinity:\t%" PRIX64 "\n", node.affinity);
    std::fprintf(out_, "parent:\t%" PRIX64 "\n", link(node.parent));
    std::fprintf(out_, "next sibling:\t%" PRIX64 "\n", link(node.next));
    std::fprintf(out_, "previous sibling:\t%" PRIX64 "\n", link(node.previous));
    std::fprintf(out_, "child:\t%" PRIX64 "\n", link(node.child));
    std::fprintf(out_, "\n");
    // The descriptor is printed for any node with a FRU offset; the text items only for FRU root
    // and FRU descriptor nodes.
    if (node.fruOffset != 0) PrintFruDescriptor(node);
    const int type = node.type & 0xFF;
    if (type == kFruRoot || type == kFruDesc) PrintFruText(node);
    std::fprintf(out_, "\n");
}

void ConfigTree::PrintFruDescriptor(const Node& node) {
    const Layout& layout = LayoutOf(rev_);
    // The descriptor lies at the node's start plus a signed offset, and the whole descriptor must
    // lie in the image.
    const int64_t at = static_cast<int64_t>(node.start) + node.fruOffset;
    if (at < 0 || !Fits(static_cast<uint64_t>(at), layout.descriptorSize)) throw InvalidHandle();
    const auto descriptor = static_cast<uint64_t>(at);
    std::fprintf(out_, "fru count:\t%d\n", static_cast<int32_t>(U(descriptor, 4)));
    const uint64_t count = U(descriptor + layout.subpacketCount, 4);
    std::fprintf(out_, "subpacket count:\t%d\n", static_cast<int32_t>(count));
    if (count == 0) return;
    const auto offset = static_cast<int32_t>(U(descriptor + layout.subpacketOffset, 4));
    if (offset == 0) {
        std::fprintf(out_, "warning:\tsubpacket offset:\t%d\n", offset);
        return;
    }
    std::fprintf(out_, "subpacket offset:\t%d\n", offset);
    // Each packet must lie in the image; a length of 0 ends the run, so the
    // position moves forward at every step.
    int64_t packet = static_cast<int64_t>(node.start) + offset;
    // Each packet has a 12-byte header: a 2-byte length, class, type and rev, then a 4-byte diag
    // flag. The length counts from the packet's start: with offset 0x40 and lengths 16 then 24,
    // packets sit at start+64 and start+80.
    for (uint64_t i = 0; i < count; ++i) {
        std::fprintf(out_, "\n");
        if (packet < 0 || !Fits(static_cast<uint64_t>(packet), 12)) throw InvalidHandle();
        const auto at16 = static_cast<uint64_t>(packet);
        const auto length = static_cast<unsigned>(U(at16, 2));
        if (length == 0) {
            std::fprintf(out_, "warning:\tpacket len:\t%x\n", length);
            break;
        }
        std::fprintf(out_, "length:\t%d\n", static_cast<int>(length));
        std::fprintf(out_, "class:\t%d\n", static_cast<int>(U(at16 + 2, 2)));
        std::fprintf(out_, "type:\t%d\n", static_cast<int>(U(at16 + 4, 2)));
        std::fprintf(out_, "rev:\t%d\n", static_cast<int>(U(at16 + 6, 2)));
        std::fprintf(out_, "diag flag:\t%d\n", static_cast<int32_t>(U(at16 + 8, 4)));
        packet += length;
    }
    std::fprintf(out_, "\n");
}

void ConfigTree::PrintFruText(const Node& node) {
    // Items begin 8 bytes past the FRU text offset. Each is a 2-byte tag, a 2-byte length and the
    // data, and the next item starts on an 8-byte boundary: length 10 gives a span of 14 and a
    // step of 16. Only tag 1 prints its text.
    uint64_t item = node.start + LayoutOf(rev_).fruText + 8;
    try {
        for (const char* label : kFruLabels) {
            std::fprintf(out_, "%s:\t", label);
            if (!Fits(item, 4)) throw TLV::InvalidTagLength();
            const int64_t tag = S(item, 2);
            const int64_t length = S(item + 2, 2);
            if (length < 0) throw TLV::InvalidTagLength();
            if (tag < 1 || tag > 4) throw TLV::InvalidTagValue();
            const auto span = static_cast<uint64_t>(4 + length);
            if (!Fits(item, span)) throw TLV::InvalidTagLength();
            if (tag == 1) std::fprintf(out_, "%s\n", Text(static_cast<int64_t>(item + 4)).c_str());
            item += (span + 7) & ~uint64_t{7};
        }
        std::fprintf(out_, "\n");
    } catch (const Exception& failure) {
        std::fprintf(out_, "%s\n", failure.Text());
    }
}

// SetUpRevision, SetUpRoot and PrintRoot must run in this order. For revision 5, a negative max
// handle or a bad root magic stops the dump after the root record is printed.
void ConfigTree::Dump() {
    SetUpRevision();
    std::fprintf(out_, "tree rev is %d\n", rev_);
    SetUpRoot();
    PrintRoot();
    if (rev_ == 5) {
        if (maxHandle_ < 0) throw InvalidHandle();
        if (std::memcmp(image_.data() + base_ + kRev5.magic, kMagic, sizeof kMagic) != 0)
            throw InvalidMagic();
    }
    const Node root = Fetch(0);
    PrintNode(root);

    // The recursive walk (previous sibling, next sibling, child, then on to
    // the parent) on a stack of its own, so a long chain cannot exhaust the
    // process stack. Each frame is one call; stage says which link it has
    // handed on so far.
    struct Frame {
        int64_t handle;
        int stage;
        Node node;
    };
    // A node is printed at most once; handle 0 or a handle already visited ends that branch, so
    // cycles in the links end the walk.
    std::unordered_set<int64_t> visited;
    std::vector<Frame> stack;
    stack.push_back({root.child, 0, {}});
    while (!stack.empty()) {
        // `frame` is not used after push_back, which may reallocate the stack.
        Frame& frame = stack.back();
        int64_t link = 0;
        switch (frame.stage) {
            case 0:
                if (frame.handle == 0 || visited.count(frame.handle)) {
                    stack.pop_back();
                    continue;
                }
                frame.node = Fetch(frame.handle);
                PrintNode(frame.node);
                visited.insert(frame.handle);
                frame.stage = 1;
                link = frame.node.previous;
                break;
            case 1:
                frame.stage = 2;
                link = frame.node.next;
                break;
            case 2:
                frame.stage = 3;
                link = frame.node.child;
                break;
            // After the child, the frame is reused for the parent instead of growing the stack. A
            // parent already printed is popped at stage 0.
            default:
                frame.handle = frame.node.parent;
                frame.stage = 0;
                continue;
        }
        stack.push_back({link, 0, {}});
    }
}

// Finds the software root among the root's children, then the first hard partition under it whose
// child is a community. It prints that partition's id and then every partition in the community's
// child chain.
void ConfigTree::Summary() {
    SetUpRevision();
    SetUpRoot();
    const Node root = Fetch(0);
    std::unordered_set<int64_t> seen;
    const Node software = SiblingOfType(root.child, kSwRoot, seen);

    int64_t handle = software.child;
    if (handle == 0) throw HardPartitionNodeNotFound();
    // Each search gets its own cycle guard. Inside the loop the set is shared, so a hard partition
    // already tried ends the search with HardPartitionNodeNotFound.
    seen.clear();
    Node hard;
    Node community;
    for (;;) {
        hard = SiblingOfType(handle, kHardPartition, seen);
        community = Fetch(hard.child);
        if ((community.type & 0xFF) == kCommunity) break;
        handle = hard.next;
        if (handle == 0 || seen.count(handle)) throw HardPartitionNodeNotFound();
    }
    std::fprintf(out_, "hard: %s\n", SignedText(hard.id).c_str());

    const uint64_t nameOffset = LayoutOf(rev_).name;
    seen.clear();
    // Every node in the chain must be a partition, or ExpectedPartitionNode is thrown; a repeated
    // handle or handle 0 ends the list.
    for (int64_t soft = community.child; soft != 0 && seen.insert(soft).second;) {
        const Node partition = Fetch(soft);
        if ((partition.type & 0xFF) != kPartition) throw ExpectedPartitionNode();
        // The name is inline text at the layout's name offset within the node.
        const std::string name = Text(static_cast<int64_t>(partition.start + nameOffset));
        std::fprintf(out_, "soft: %s,%s\n", SignedText(partition.id).c_str(), name.c_str());
        soft = partition.next;
    }
}
