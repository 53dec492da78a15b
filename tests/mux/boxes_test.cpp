/*
 * Checks the reading and writing of MP4 boxes at the byte level. Inputs are put together with the
 * helpers from builders.hpp, which are separate from the make_box family tested at the end. Much
 * of the weight lies on damaged input: sizes that lie, headers that are cut, and offsets that
 * would overflow.
 */
#include "builders.hpp"
#include "cases.hpp"
#include "mux/boxes.hpp"
#include "mux/byte_reader.hpp"

#include <gtest/gtest.h>

namespace twk::mux {
namespace {

using namespace test;

// A type is four raw bytes; as a string it compares and prints readably.
std::string type_of(const BoxRef& ref) {
    return std::string(ref.type.begin(), ref.type.end());
}

struct ListCase {
    const char* name;
    Bytes data;
    std::vector<std::pair<std::string, std::size_t>> expected; // type, payload length
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class ListBoxes : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListBoxes, ListsTheBoxesThatFit) {
    const ListCase& c = GetParam();
    const auto boxes = list_boxes(c.data);
    // Has to stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(boxes.size(), c.expected.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(type_of(boxes[i]), c.expected[i].first);
        EXPECT_EQ(boxes[i].payload.size(), c.expected[i].second);
    }
}

// A size counts its own header, 8 bytes or 16 with a 64-bit size, so a large size of 24 leaves 8
// bytes of payload. Size 0 takes all the bytes left, and size 1 announces the 64-bit size. A size
// below its header (7, or 15 for the large form) or past the end stops the listing, but the boxes
// found before it are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListBoxes,
    ::testing::Values(
        ListCase{"one_box_of_16", box("free", zeros(8)), {{"free", 8}}},
        ListCase{
            "size_zero_takes_the_rest", cat({be32(0), text("mdat"), zeros(20)}), {{"mdat", 20}}},
        ListCase{"seven_bytes", zeros(7), {}},
        ListCase{"large_size_24", cat({be32(1), text("mdat"), be64(24), zeros(8)}), {{"mdat", 8}}},
        ListCase{"large_size_header_cut", cat({be32(1), text("mdat"), be32(0)}), {}},
        ListCase{"size_smaller_than_header",
                 cat({box("free", zeros(2)), be32(7), text("bad!"), zeros(8)}),
                 {{"free", 2}}},
        ListCase{"size_past_the_end",
                 cat({box("free", {}), be32(100), text("mdat"), zeros(8)}),
                 {{"free", 0}}},
        ListCase{"large_size_below_its_header",
                 cat({box("free", {}), be32(1), text("mdat"), be64(15)}),
                 {{"free", 0}}},
        ListCase{"trailing_bytes_dropped", cat({box("free", zeros(1)), zeros(7)}), {{"free", 1}}},
        ListCase{"back_to_back",
                 cat({box("ftyp", zeros(4)), large_box("moov", zeros(3)), box("mdat", {})}),
                 {{"ftyp", 4}, {"moov", 3}, {"mdat", 0}}}),
    test::CaseName());

TEST(FindBoxPath, TakesTheFirstMatchAndNeverBacktracks) {
    const Bytes first_trak = box("trak", box("tkhd", text("one")));
    const Bytes second_trak = box("trak", box("mdia", box("mdhd", text("two"))));
    // Holds the children without an outer header, because the search starts in a container's
    // contents.
    const Bytes moov = cat({box("mvhd", {}), first_trak, second_trak});

    auto found = find_box_path(moov, {fourcc("trak")});
    ASSERT_TRUE(found);
    // The result is the payload of the matched box, without its own size and type.
    EXPECT_EQ(Bytes(found->begin(), found->end()), box("tkhd", text("one")));

    // The first "trak" has no "mdia"; the second one is not tried.
    EXPECT_FALSE(find_box_path(moov, {fourcc("trak"), fourcc("mdia")}));
    EXPECT_FALSE(find_box_path(moov, {fourcc("mvex")}));

    const Bytes nested = box("trak", box("mdia", box("mdhd", text("deep"))));
    auto deep = find_box_path(nested, {fourcc("trak"), fourcc("mdia"), fourcc("mdhd")});
    ASSERT_TRUE(deep);
    EXPECT_EQ(Bytes(deep->begin(), deep->end()), text("deep"));
}

TEST(ReadNumbers, AreBoundsChecked) {
    const Bytes data = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(read_u32_be(data, 8));
    // Offset 8 is the last that fits: 8 + 4 is the 12 bytes there are.
    EXPECT_EQ(*read_u32_be(data, 8), 0x06070809u);
    EXPECT_EQ(read_u32_be(data, 9).error(), "damaged file");
    // Adding 4 to this offset wraps around to 2, so a check written as "offset + 4 <= size" would
    // let it through.
    EXPECT_EQ(read_u32_be(data, UINT64_MAX - 1).error(), "damaged file");
    ASSERT_TRUE(read_u64_be(data, 0));
    EXPECT_EQ(*read_u64_be(data, 0), 0x0000000102030405ull);
    EXPECT_EQ(*read_u64_be(data, 4), 0x0203040506070809ull);
    EXPECT_EQ(read_u64_be(data, 5).error(), "damaged file");
    // The same trap for eight bytes: this offset plus 8 wraps to 5.
    EXPECT_EQ(read_u64_be(data, UINT64_MAX - 2).error(), "damaged file");
}

TEST(ByteReader, AFailedReadDoesNotMove) {
    const Bytes data = {1, 2, 3};
    ByteReader reader(data);
    EXPECT_EQ(reader.u16(), 0x0102);
    // One byte is left, so each of these three calls asks for one too many. The position must stay
    // at 2, and the last byte can still be read afterwards.
    EXPECT_FALSE(reader.u16());
    EXPECT_FALSE(reader.bytes(2));
    EXPECT_FALSE(reader.skip(2));
    EXPECT_EQ(reader.position(), 2u);
    EXPECT_EQ(reader.u8(), 3);
    EXPECT_EQ(reader.remaining(), 0u);

    // Starting at 10 in 3 bytes must give 0 remaining; a plain unsigned 3 - 10 would be a huge
    // number.
    ByteReader past_end(data, 10);
    EXPECT_EQ(past_end.remaining(), 0u);
    EXPECT_FALSE(past_end.u8());
}

TEST(MakeBox, WritesSizeTypeAndPayload) {
    const Bytes url = make_full_box(fourcc("url "), 1, {});
    // 12 bytes in all: the header of 8 and one word for version and flags, here with flag 1.
    EXPECT_EQ(url, (Bytes{0, 0, 0, 0x0C, 'u', 'r', 'l', ' ', 0, 0, 0, 1}));

    const Bytes ftyp = make_box(fourcc("ftyp"), zeros(24));
    ASSERT_EQ(ftyp.size(), 32u);
    EXPECT_EQ(Bytes(ftyp.begin(), ftyp.begin() + 8), (Bytes{0, 0, 0, 0x20, 'f', 't', 'y', 'p'}));

    // The top byte of the second argument is the version and the lower three are the flags. Each
    // listed number becomes a 32-bit word, so the size is 8 + 4 + 2 * 4 = 20.
    const Bytes versioned = make_full_box(fourcc("mdhd"), 0x01000000, {7, 0xA0B0C0D0});
    EXPECT_EQ(versioned,
              cat({be32(20), text("mdhd"), Bytes{1, 0, 0, 0}, be32(7), be32(0xA0B0C0D0)}));

    EXPECT_EQ(concat_boxes(text("a"), {}, text("bc")), text("abc"));
}

} // namespace
} // namespace twk::mux
