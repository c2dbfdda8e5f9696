# Checks that every test and every check of test_cls_fifo stands on the line
# that googletest reports for it. Run as: cmake -DSOURCE=<test_cls_fifo.cc> -P
# check_test_lines.cmake. Each row: the line, then the statement found there
# (without its semicolon).
set(rows
  "63|TEST(ClsFIFO, TestCreate) {"
  "78|EXPECT_EQ(bs::errc::invalid_argument, ec)"
  "81|EXPECT_EQ(bs::errc::invalid_argument, ec)"
  "85|EXPECT_EQ(bs::errc::invalid_argument, ec)"
  "95|EXPECT_GT(size, 0)"
  "103|EXPECT_EQ(size2, size)"
  "109|EXPECT_EQ(bs::errc::invalid_argument, ec)"
  "112|EXPECT_EQ(bs::errc::invalid_argument, ec)"
  "115|EXPECT_EQ(bs::errc::file_exists, ec)"
  "120|TEST(ClsFIFO, TestGetInfo) {"
  "145|EXPECT_GT(part_header_size, 0)"
  "146|EXPECT_GT(part_entry_overhead, 0)"
  "147|EXPECT_FALSE(info.version.instance.empty())"
  "164|ASSERT_ANY_THROW(r.execute(oid, ioc, std::move(op), nullptr, y))"
  "171|TEST(FIFO, TestOpenDefault) {"
  "187|EXPECT_EQ(info.id, fifo_id)"
  "192|TEST(FIFO, TestOpenParams) {"
  "221|ASSERT_EQ(info.id, fifo_id)"
  "222|ASSERT_EQ(info.params.max_part_size, max_part_size)"
  "223|ASSERT_EQ(info.params.max_entry_size, max_entry_size)"
  "224|ASSERT_EQ(info.version, objv)"
  "242|TEST(FIFO, TestPushListTrim) {"
  "269|ASSERT_EQ(expected_more, more)"
  "270|ASSERT_EQ(1, result.size())"
  "276|ASSERT_EQ(i, val)"
  "286|ASSERT_FALSE(more)"
  "287|ASSERT_EQ(max_entries, result.size())"
  "295|ASSERT_EQ(i, val)"
  "307|ASSERT_FALSE(more)"
  "308|ASSERT_EQ(max_entries - min_entry, result.size())"
  "315|ASSERT_EQ(i, val)"
  "323|TEST(FIFO, TestPushTooBig) {"
  "350|EXPECT_EQ(TCf::errc::entry_too_large, ec)"
  "356|TEST(FIFO, TestMultipleParts) {"
  "400|ASSERT_EQ(info.id, fifo_id)"
  "402|ASSERT_GT(info.head_part_num, 0)"
  "407|EXPECT_EQ(false, more)"
  "409|ASSERT_EQ(max_entries, result.size())"
  "413|ASSERT_EQ(i, *(int *)bl.c_str())"
  "421|ASSERT_EQ(result.size(), 1)"
  "423|ASSERT_EQ(expected_more, more)"
  "431|ASSERT_EQ(i, *(int *)bl.c_str())"
  "441|ASSERT_EQ(result.size(), 1)"
  "443|ASSERT_EQ(expected_more, more)"
  "452|ASSERT_EQ(info.tail_part_num, i / entries_per_part)"
  "456|ASSERT_EQ(max_entries - i - 1, result.size())"
  "457|ASSERT_EQ(false, more)"
  "462|ASSERT_EQ(info.head_part_num, info.tail_part_num)"
  "468|ASSERT_EQ(bs::errc::no_such_file_or_directory, ec)"
  "477|TEST(FIFO, TestTwoPushers) {"
  "529|ASSERT_EQ(false, more)"
  "530|ASSERT_EQ(max_entries, result.size())"
  "533|ASSERT_EQ(false, more)"
  "534|ASSERT_EQ(max_entries, result.size())"
  "538|ASSERT_EQ(i, *(int *)bl.c_str())"
  "545|TEST(FIFO, TestTwoPushersTrim) {"
  "598|ASSERT_EQ(true, more)"
  "599|ASSERT_EQ(num, result.size())"
  "603|ASSERT_EQ(i, *(int *)bl.c_str())"
  "617|ASSERT_EQ(left, result.size())"
  "618|ASSERT_EQ(false, more)"
  "622|ASSERT_EQ(i, *(int *)bl.c_str())"
  "628|TEST(FIFO, TestPushBatch) {"
  "676|ASSERT_EQ(false, more)"
  "677|ASSERT_EQ(max_entries, result.size())"
  "681|ASSERT_EQ(i, *(int *)bl.c_str())"
  "685|ASSERT_EQ(info.head_part_num, 4)"
  "690|TEST(FIFO, TestTrimExclusive) {"
  "714|ASSERT_EQ(0, val)"
  "720|ASSERT_EQ(0, val)"
  "727|ASSERT_EQ(4, val)"
  "734|ASSERT_EQ(result.size(), 1)"
  "735|ASSERT_EQ(max_entries - 1, val)"
)

cmake_policy(SET CMP0007 NEW)
# One list element per line: semicolons and brackets are masked first, so
# that they neither split nor join lines.
file(READ "${SOURCE}" text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<lb>" text "${text}")
string(REPLACE "]" "<rb>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
list(LENGTH lines count)
set(failed 0)
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} line)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${row}" ${from} -1 want)
  math(EXPR index "${line} - 1")
  if(index GREATER_EQUAL count)
    message(SEND_ERROR "line ${line}: past the end, expected: ${want}")
    set(failed 1)
    continue()
  endif()
  list(GET lines ${index} have)
  string(STRIP "${have}" have)
  string(REGEX REPLACE "<semicolon>$" "" have "${have}")
  string(REPLACE "<lb>" "[" have "${have}")
  string(REPLACE "<rb>" "]" have "${have}")
  if(NOT have STREQUAL want)
    message(SEND_ERROR "line ${line}: expected: ${want}\n  found: ${have}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "checks of test_cls_fifo are not on their lines")
endif()
