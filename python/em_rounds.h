// EM's passes as rounds over the partitions of a distributed frame (orv.dask.em): the
// extension's functions em_* (python/em_rounds.cpp).
#ifndef ORV_PYTHON_EM_ROUNDS_H
#define ORV_PYTHON_EM_ROUNDS_H

#include <pybind11/pybind11.h>

void AddEmRounds(pybind11::module_& m);

#endif  // ORV_PYTHON_EM_ROUNDS_H
