/*
 * Starts the pool's threads at construction and joins them on destruction.
 */
#include "common/blocking.hpp"

namespace quorvan {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

}  // namespace quorvan
