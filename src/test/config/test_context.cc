/*
 * Checks how a client context is pre-initialised, counted by reference and finished, and how
 * entity names are parsed and printed. The first test takes one context through its life in order:
 * preinit, sharing through intrusive pointers, starting the log, finishing init and dropping the
 * last reference. The second is a table of texts and needs no context.
 */
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include "common/vesk_context.h"
#include "log/Log.h"

using vesk::common::VeskContext;

namespace {

TEST(Context, PreinitMakesAReferenceCountedContextForTheEntity) {
  VeskInitParameters ip(CODE_ENVIRONMENT_LIBRARY);
  ip.name.set(VESK_ENTITY_TYPE_CLIENT, "fifo-test");
  VeskContext* raw = common_preinit(ip, CODE_ENVIRONMENT_LIBRARY,
                                    VESK_INIT_FLAG_NO_DEFAULT_CONFIG_FILE | VESK_INIT_FLAG_NO_MON_CONFIG);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->get_nref(), 1);
  EXPECT_EQ(raw->get_module_type(), VESK_ENTITY_TYPE_CLIENT);
  EXPECT_EQ(raw->get_code_env(), CODE_ENVIRONMENT_LIBRARY);
  // The two flags given to common_preinit, or-ed together, come back as 0x22.
  EXPECT_EQ(raw->get_init_flags(), 0x22);
  EXPECT_EQ(raw->_conf.get_name().to_str(), "client.fifo-test");
  EXPECT_EQ(raw->_conf.get_cluster(), "vesk");
  {
    boost::intrusive_ptr<VeskContext> a(raw);  // takes a second reference
    EXPECT_EQ(raw->get_nref(), 2);
    boost::intrusive_ptr<VeskContext> b = a;
    EXPECT_EQ(raw->get_nref(), 3);
  }
  EXPECT_EQ(raw->get_nref(), 1);
  EXPECT_FALSE(raw->_log->is_started());
  raw->_log->start();
  EXPECT_TRUE(raw->_log->is_started());
  EXPECT_FALSE(raw->is_init_finished());
  common_init_finish(raw);
  // Finishing twice has to leave the same state as finishing once.
  common_init_finish(raw);
  EXPECT_TRUE(raw->is_init_finished());
  raw->put();  // the last reference: stops the log and frees the context
}

TEST(Context, EntityNamesParseAndPrint) {
  // A text splits at its first dot, so "mon.a.b" has the id "a.b"; an empty id, an unknown type or
  // a missing dot is refused.
  struct row {
    const char* text;
    bool ok;
    std::uint32_t type;
    const char* id;
  } rows[] = {
      {"client.admin", true, VESK_ENTITY_TYPE_CLIENT, "admin"},
      {"osd.3", true, VESK_ENTITY_TYPE_OSD, "3"},
      {"mon.a.b", true, VESK_ENTITY_TYPE_MON, "a.b"},
      {"client.", false, 0, ""},
      {"nosuch.x", false, 0, ""},
      {"client", false, 0, ""},
  };
  for (const auto& r : rows) {
    EntityName n;
    EXPECT_EQ(n.from_str(r.text), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(n.get_type(), r.type) << r.text;
      EXPECT_EQ(n.get_id(), r.id) << r.text;
      EXPECT_EQ(n.to_str(), r.text);
    }
  }
}

}  // namespace
