/*
 * Takes completions through making, consuming and discarding, and checks where the handler runs,
 * when its captures are destroyed and whether the io_contexts get their outstanding work back.
 * Most cases build a handler over local flags or counters, pass it to make with an io_context's
 * executor, and hand the owning pointer to post, defer or dispatch through one helper. Running or
 * polling the io_context then drives the delivery, so the locals tell whether the handler has run
 * yet. Those locals are captured by reference and must outlive the delivery.
 */
#include "common/async/bind_allocator.h"
#include "common/async/completion.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using vesk::async::Completion;
using VoidCompletion = Completion<void(error_code)>;

enum class How { post, defer, dispatch };

// The strings also build the message that the death test expects, so they have to match the method
// names printed there.
const char* name(How how) {
  switch (how) {
    case How::post: return "post";
    case How::defer: return "defer";
    case How::dispatch: return "dispatch";
  }
  return "?";
}

// The pointer is taken by rvalue reference and std::move is only a cast, so nothing is moved here:
// the caller's pointer becomes empty only if C's own function empties it. The checks that c is
// empty after a call rely on this; a by-value parameter would make them pass regardless.
// Forwarding keeps each argument's value category, which the copy-counting test needs.
template <typename C, typename... A>
void consume(How how, std::unique_ptr<C>&& c, A&&... a) {
  switch (how) {
    case How::post: C::post(std::move(c), std::forward<A>(a)...); break;
    case How::defer: C::defer(std::move(c), std::forward<A>(a)...); break;
    case How::dispatch: C::dispatch(std::move(c), std::forward<A>(a)...); break;
  }
}

// Where the consuming call is made from.
enum class Where { outside_run, inside_io_context, inside_handler_executor };

struct InlineCase {
  How how;
  Where where;
  bool runs_inline;
};

// Dispatch from inside_io_context has no row. For a plain handler it is the same situation as the
// last row, since both post act to ioc.
const InlineCase inline_cases[] = {
    {How::post, Where::outside_run, false},
    {How::post, Where::inside_io_context, false},
    {How::post, Where::inside_handler_executor, false},
    {How::defer, Where::outside_run, false},
    {How::defer, Where::inside_io_context, false},
    {How::defer, Where::inside_handler_executor, false},
    {How::dispatch, Where::outside_run, false},
    {How::dispatch, Where::inside_handler_executor, true},
};

// A handler with no executor of its own runs on the io_context; its
// executor is the io_context's, so "inside the io_context" and "inside the
// handler's executor" coincide. A handler bound to a strand (through the
// polymorphic executor) runs inline only inside that strand.
TEST(Completion, OnlyDispatchInsideTheHandlersExecutorRunsInline) {
  for (bool bound : {false, true}) {
    for (const auto& tc : inline_cases) {
      SCOPED_TRACE(std::string(name(tc.how)) + " where " +
                   std::to_string(int(tc.where)) + (bound ? " bound" : " plain"));
      asio::io_context ioc;
      auto strand = asio::make_strand(ioc);
      bool ran = false;
      std::thread::id ran_on;
      // It holds only references, so the copy given to make still reports into this iteration's
      // locals.
      auto body = [&](error_code) {
        ran = true;
        ran_on = std::this_thread::get_id();
      };
      std::unique_ptr<VoidCompletion> c;
      if (bound) {
        c = VoidCompletion::make(
            ioc.get_executor(), asio::bind_executor(asio::executor(strand), body));
      } else {
        c = VoidCompletion::make(ioc.get_executor(), body);
      }
      bool ran_inline = false;
      // Captures by reference, so the copy that asio::post stores still consumes the c declared
      // above.
      auto act = [&] {
        consume(tc.how, std::move(c), error_code{});
        // Sampled right after the consuming call returns, so it is true only if the handler ran
        // within that call. With post, ran is still false here and turns true later in ioc.run().
        ran_inline = ran;
        EXPECT_FALSE(c);
      };
      switch (tc.where) {
        case Where::outside_run:
          act();
          break;
        case Where::inside_io_context:
          asio::post(ioc, act);
          break;
        case Where::inside_handler_executor:
          // Posting through the strand makes act run inside it, which is the bound handler's own
          // executor; posting to ioc alone would not enter the strand.
          if (bound) {
            asio::post(strand, act);
          } else {
            asio::post(ioc, act);
          }
          break;
      }
      // Runs a posted act as well as the handler it queues. For outside_run, act has already been
      // called and only the handler is left.
      ioc.run();
      EXPECT_EQ(ran_inline, tc.runs_inline);
      EXPECT_TRUE(ran);
      EXPECT_EQ(ran_on, std::this_thread::get_id());
    }
  }
}

TEST(Completion, DispatchFromAForeignThreadQueuesOnTheIoContext) {
  asio::io_context ioc;
  std::thread::id ran_on;
  auto c = VoidCompletion::make(ioc.get_executor(), [&](error_code) {
    ran_on = std::this_thread::get_id();
  });
  // The new thread is not running ioc, so dispatch has to queue. Joining before ran_on is read
  // orders the accesses of the two threads.
  std::thread t([&] { VoidCompletion::dispatch(std::move(c), error_code{}); });
  t.join();
  // A default-constructed id stands for no thread, so equality means that the handler has not run
  // yet.
  EXPECT_EQ(ran_on, std::thread::id{});
  ioc.run();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A destructor counter the handlers capture, to see when they are destroyed.
struct Tracked {
  // Shared with the marks, so the count can be read after the handler that held a mark is gone.
  std::shared_ptr<int> destroyed = std::make_shared<int>(0);
  struct Mark {
    std::shared_ptr<int> d;
    // Makes a handler that captures a Mark move-only, so code that tried to copy it would not
    // compile.
    Mark(const Mark&) = delete;
    // Leaves the source's pointer null, so moved-from marks are not counted: a mark moved three
    // times on its way into a completion still adds just 1.
    Mark(Mark&& o) noexcept : d(std::move(o.d)) {}
    explicit Mark(std::shared_ptr<int> d) : d(std::move(d)) {}
    ~Mark() {
      if (d) ++*d;
    }
  };
  Mark mark() { return Mark(destroyed); }
};

// Work is counted: poll() stops the io_context only once nothing is owed.
bool io_context_idle(asio::io_context& ioc) {
  // Not a pure query: handlers that are ready on ioc run inside this call.
  ioc.poll();
  bool idle = ioc.stopped();
  // A stopped io_context returns at once from later run() and poll() calls, so the stop has to be
  // cleared for the caller.
  ioc.restart();
  return idle;
}

TEST(Completion, PendingCompletionKeepsBothIoContextsBusyUntilConsumed) {
  for (How how : {How::post, How::defer, How::dispatch}) {
    SCOPED_TRACE(name(how));
    asio::io_context ioc, other;
    int ran = 0;
    auto c = VoidCompletion::make(
        ioc.get_executor(),
        asio::bind_executor(asio::executor(other.get_executor()),
                            [&](error_code) { ++ran; }));
    // Each check fails if make did not register work with that context, since poll() would then
    // stop it.
    EXPECT_FALSE(io_context_idle(ioc));
    EXPECT_FALSE(io_context_idle(other));
    consume(how, std::move(c), error_code{});
    // The handler was queued on its own executor, not on ioc.
    EXPECT_TRUE(io_context_idle(ioc));
    // Polling ioc has not run the handler, so it must be waiting on the other context.
    EXPECT_EQ(ran, 0);
    other.run();
    EXPECT_EQ(ran, 1);
  }
}

TEST(Completion, PendingCompletionKeepsRunAliveOnAnotherThread) {
  asio::io_context ioc;
  int ran = 0;
  auto c = VoidCompletion::make(ioc.get_executor(), [&](error_code) { ++ran; });
  // The thread may enter run() before the post below. The pending completion counts as work, so
  // run() waits instead of returning with nothing done.
  std::thread t([&] { ioc.run(); });
  VoidCompletion::post(std::move(c), error_code{});
  t.join();  // run() returns once the handler has run
  EXPECT_EQ(ran, 1);
}

enum class Discard { reset_owner, destroy_call };

TEST(Completion, DiscardingNeverRunsTheHandlerAndGivesBackItsWork) {
  for (Discard how : {Discard::reset_owner, Discard::destroy_call}) {
    for (bool bound : {false, true}) {
      SCOPED_TRACE(std::to_string(int(how)) + (bound ? " bound" : " plain"));
      asio::io_context ioc, other;
      Tracked outer, inner_t;
      bool outer_ran = false, inner_ran = false;
      // The handler owns another completion, as continuations do.
      auto inner = VoidCompletion::make(
          ioc.get_executor(),
          [&, m = inner_t.mark()](error_code) { inner_ran = true; });
      // Moving inner in makes the captures a chain: destroying this lambda must destroy the inner
      // completion, and with it the inner handler's mark.
      auto body = [&, m = outer.mark(), inner = std::move(inner)](error_code) {
        outer_ran = true;
      };
      std::unique_ptr<VoidCompletion> c;
      if (bound) {
        c = VoidCompletion::make(
            ioc.get_executor(),
            asio::bind_executor(asio::executor(other.get_executor()), std::move(body)));
      } else {
        c = VoidCompletion::make(ioc.get_executor(), std::move(body));
      }
      EXPECT_FALSE(io_context_idle(ioc));
      if (how == Discard::reset_owner) {
        c.reset();
      } else {
        // release() gives up ownership first, so the unique_ptr does not destroy the object a
        // second time.
        c.release()->destroy();
      }
      EXPECT_EQ(*outer.destroyed, 1);
      EXPECT_EQ(*inner_t.destroyed, 1);
      // Both completions were made on ioc, so it is idle only if the outer and the inner one have
      // each given back their work.
      EXPECT_TRUE(io_context_idle(ioc));
      EXPECT_TRUE(io_context_idle(other));
      // Checked after the polls above, which would have run a handler that had been queued by
      // mistake.
      EXPECT_FALSE(outer_ran);
      EXPECT_FALSE(inner_ran);
    }
  }
}

// Counts the copies and moves of one value on its way to the handler.
struct Counted {
  // The counts travel with the value: a new object takes its source's counts and adds one, so the
  // final object holds the history of the whole path.
  int copies = 0;
  int moves = 0;
  std::string payload = "data";
  Counted() = default;
  Counted(const Counted& o) : copies(o.copies + 1), moves(o.moves), payload(o.payload) {}
  Counted(Counted&& o) noexcept
      : copies(o.copies), moves(o.moves + 1), payload(std::move(o.payload)) {}
};

TEST(Completion, LvalueArgumentsAreCopiedOnceAndRvaluesMoved) {
  for (How how : {How::post, How::defer, How::dispatch}) {
    for (bool lvalue : {true, false}) {
      SCOPED_TRACE(std::string(name(how)) + (lvalue ? " lvalue" : " rvalue"));
      asio::io_context ioc;
      std::optional<Counted> got;
      // The lambda takes its value by value and moves it into got, so this last stretch adds moves
      // but no copy.
      auto c = Completion<void(error_code, Counted)>::make(
          ioc.get_executor(), [&](error_code, Counted v) { got.emplace(std::move(v)); });
      Counted arg;
      if (lvalue) {
        consume(how, std::move(c), error_code{}, arg);
        // The caller's object must be left intact, which shows that the lvalue was not moved from.
        EXPECT_EQ(arg.payload, "data");
      } else {
        consume(how, std::move(c), error_code{}, std::move(arg));
      }
      ioc.run();
      ASSERT_TRUE(got);
      // Only copies are pinned; the number of moves is left free.
      EXPECT_EQ(got->copies, lvalue ? 1 : 0);
      EXPECT_EQ(got->payload, "data");
    }
  }
}

TEST(Completion, MoveOnlyResultsArriveByMoveAndErrorEnumsConvert) {
  asio::io_context ioc;
  error_code got_ec;
  std::unique_ptr<int> got;
  auto c = Completion<void(error_code, std::unique_ptr<int>)>::make(
      ioc.get_executor(), [&](error_code ec, std::unique_ptr<int> p) {
        got_ec = ec;
        got = std::move(p);
      });
  Completion<void(error_code, std::unique_ptr<int>)>::defer(
      std::move(c), asio::error::operation_aborted, std::make_unique<int>(7));
  ioc.run();
  EXPECT_EQ(got_ec, error_code(asio::error::operation_aborted));
  EXPECT_EQ(&got_ec.category(), &boost::system::system_category());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}

// An executor whose queue refuses every function, to drive the failure path
// of a delivery.
struct RefusingExecutor {
  asio::io_context* ctx;
  asio::io_context& context() const noexcept { return *ctx; }
  // Work counting is forwarded to the real context even though the queue refuses functions, so
  // work that is not given back shows up as a context that never goes idle.
  void on_work_started() const noexcept { ctx->get_executor().on_work_started(); }
  void on_work_finished() const noexcept { ctx->get_executor().on_work_finished(); }
  template <typename F, typename A>
  void dispatch(F&&, const A&) const { throw std::runtime_error("refused"); }
  template <typename F, typename A>
  void post(F&&, const A&) const { throw std::runtime_error("refused"); }
  template <typename F, typename A>
  void defer(F&&, const A&) const { throw std::runtime_error("refused"); }
  friend bool operator==(const RefusingExecutor& a, const RefusingExecutor& b) noexcept {
    return a.ctx == b.ctx;
  }
  friend bool operator!=(const RefusingExecutor& a, const RefusingExecutor& b) noexcept {
    return a.ctx != b.ctx;
  }
};

TEST(Completion, FailedHandOffEmptiesTheOwnerDestroysTheHandlerAndGivesBackWork) {
  for (How how : {How::post, How::defer, How::dispatch}) {
    SCOPED_TRACE(name(how));
    asio::io_context ioc, other;
    Tracked t;
    bool ran = false;
    auto c = VoidCompletion::make(
        ioc.get_executor(),
        asio::bind_executor(RefusingExecutor{&other},
                            [&, m = t.mark()](error_code) { ran = true; }));
    // Confirms that work was taken on the handler's context, so that the idle check at the end
    // means something.
    EXPECT_FALSE(io_context_idle(other));
    EXPECT_THROW(consume(how, std::move(c), error_code{}), std::runtime_error);
    // The owner is emptied although the call threw, so a caller cannot retry with the same
    // pointer.
    EXPECT_FALSE(c);
    EXPECT_FALSE(ran);
    EXPECT_EQ(*t.destroyed, 1);
    EXPECT_TRUE(io_context_idle(ioc));
    EXPECT_TRUE(io_context_idle(other));
  }
}

TEST(Completion, EmptyHandlerExecutorThrowsAtMakeAndTakesNoWork) {
  asio::io_context ioc;
  EXPECT_THROW(VoidCompletion::make(ioc.get_executor(),
                                    asio::bind_executor(asio::executor(),
                                                        [](error_code) {})),
               asio::bad_executor);
  // The throw must leave no work counted on ioc, although its executor was passed in valid.
  EXPECT_TRUE(io_context_idle(ioc));
}

TEST(Completion, InlineHandlerThatThrowsLeavesDispatchAndGivesBackWork) {
  asio::io_context ioc;
  auto c = VoidCompletion::make(ioc.get_executor(), [](error_code) {
    throw std::runtime_error("handler failed");
  });
  bool thrown = false;
  // Dispatching from a handler already running on ioc makes the call inline, so the exception
  // passes through dispatch into this try block instead of leaving ioc.run().
  asio::post(ioc, [&] {
    try {
      VoidCompletion::dispatch(std::move(c), error_code{});
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  ioc.run();  // returns: nothing is owed any more
  EXPECT_TRUE(thrown);
  EXPECT_FALSE(c);
}

TEST(CompletionDeathTest, ConsumingAnEmptyPointerStopsWithAMessage) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which suits a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (How how : {How::post, How::defer, How::dispatch}) {
    std::unique_ptr<VoidCompletion> empty;
    // For How::post the expected text is "Completion::post: the completion pointer is empty".
    EXPECT_DEATH(consume(how, std::move(empty), error_code{}),
                 std::string("Completion::") + name(how) +
                     ": the completion pointer is empty");
  }
}

// Counts what the completion itself allocates through the handler's own
// allocator.
struct AllocCounts {
  int allocs = 0;
  int frees = 0;
};
template <typename T>
struct CountingAllocator {
  using value_type = T;
  // Copies and rebound allocators share this pointer, so allocations of every type land in one
  // count.
  AllocCounts* counts;
  explicit CountingAllocator(AllocCounts* c) : counts(c) {}
  // Lets the allocator be rebound, here from CountingAllocator<void> to the type that is really
  // allocated.
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& o) : counts(o.counts) {}
  T* allocate(std::size_t n) {
    ++counts->allocs;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    ++counts->frees;
    std::allocator<T>().deallocate(p, n);
  }
  // Equal when they share counters, across value types, since memory from one may be released
  // through the other.
  template <typename U>
  bool operator==(const CountingAllocator<U>& o) const { return counts == o.counts; }
};

TEST(Completion, MemoryComesFromTheHandlersAllocatorAndItRunsOnItsExecutor) {
  for (bool discard : {false, true}) {
    asio::io_context ioc, other;
    AllocCounts counts;
    bool ran = false;
    // The allocator wrapper is outermost, so the executor bound underneath has to remain visible
    // through it.
    auto handler = vesk::async::bind_allocator(
        CountingAllocator<void>(&counts),
        asio::bind_executor(asio::executor(other.get_executor()),
                            [&](error_code) { ran = true; }));
    auto c = VoidCompletion::make(ioc.get_executor(), std::move(handler));
    // The completion object is the first allocation; the executor may add
    // its own for the queued operation.
    EXPECT_GE(counts.allocs, 1);
    // Taken as a baseline because frees may already have happened during make.
    int before = counts.frees;
    if (discard) {
      c.reset();
      // Exact here because a discarded completion queues nothing; the post branch allows more, as
      // the executor may free an operation of its own.
      EXPECT_EQ(counts.frees, before + 1);
    } else {
      VoidCompletion::post(std::move(c), error_code{});
      EXPECT_GE(counts.frees, before + 1);
      EXPECT_TRUE(io_context_idle(ioc));
      other.run();
    }
    EXPECT_EQ(ran, !discard);
    EXPECT_EQ(counts.allocs, counts.frees);
  }
}

TEST(CompletionHandler, LvalueCallCopiesAndRvalueCallMoves) {
  std::vector<std::string> seen;
  auto h = vesk::async::bind_handler(
      [&](std::string s) { seen.push_back(std::move(s)); }, std::string("x"));
  // An lvalue call passes a copy of the stored argument, so h can be called again with the same
  // value.
  h();
  h();
  EXPECT_EQ(std::get<0>(h.args), "x");
  // An rvalue call moves the stored string into the parameter, so h is spent afterwards.
  std::move(h)();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "x", "x"}));
  EXPECT_TRUE(std::get<0>(h.args).empty());
}

}  // namespace
