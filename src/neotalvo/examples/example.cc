// A client in a few lines: build a handle from the configuration (VESK_CONF,
// VESK_ARGS, the monitors), create a pool, write an object and read it back,
// then delete the pool. Exits 0 when the data read equals the data written.
#include <unistd.h>

#include <iostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "neotalvo/TALVO.h"
#include "spawn/spawn.h"

int main() {
  boost::asio::io_context ioc;
  int status = 1;

  spawn::spawn_coroutine(ioc, [&](spawn::yield_context y) {
    try {
      neotalvo::TALVO r = neotalvo::TALVO::Builder{}.build(ioc, y);

      const std::string pool_name = "example-" + std::to_string(::getpid());
      r.create_pool(pool_name, std::nullopt, y);
      const std::int64_t pool = r.lookup_pool(pool_name, y);
      neotalvo::IOContext io(pool);

      neotalvo::WriteOp w;
      vesk::buffer::list data;
      data.append(std::string_view("hello, store"));
      w.write_full(std::move(data));
      r.execute(neotalvo::Object("greeting"), io, std::move(w), y);

      neotalvo::ReadOp rd;
      vesk::buffer::list out;
      rd.read(0, 0, &out);  // length 0 reads the whole object
      r.execute(neotalvo::Object("greeting"), io, std::move(rd), nullptr, y);
      std::cout << "read back: " << out.to_str() << std::endl;

      r.delete_pool(pool, y);
      status = out.to_str() == "hello, store" ? 0 : 1;
    } catch (const boost::system::system_error& e) {
      std::cerr << "failed: " << e.code().message() << std::endl;
    }
  });
  ioc.run();
  return status;
}
