// Refusal of an instance whose __init__ never ran. `Class.__new__(Class)` makes a Python object
// without the C++ object inside; pybind11 would hand its members memory that was never
// constructed (it allocates the value lazily when the instance is first used). Each class of the
// module declares its caster with TESK_REFUSE_UNINITIALISED after its definition, so every method,
// property and argument of that class checks the instance first and raises TypeError:
//
//     class Histogram { ... };
//     TESK_REFUSE_UNINITIALISED(binding::Histogram)
//
// The declaration must come before the class is first used as an argument in a source (the
// caster is chosen where a function is bound), so it stands in the class's header, or right
// after the class in a source that holds the class alone.
#ifndef TESK_PYTHON_INITIALISED_H
#define TESK_PYTHON_INITIALISED_H

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace binding {

// Raises TypeError when `source` is an instance of the class bound for `type` whose C++ object
// was never constructed; anything else is left to pybind11's own conversion.
void refuseUninitialised(pybind11::handle source, const std::type_info& type);

template <typename T>
class InitialisedCaster : public pybind11::detail::type_caster_base<T>
{
public:
    bool load(pybind11::handle source, bool convert)
    {
        refuseUninitialised(source, typeid(T));
        return pybind11::detail::type_caster_base<T>::load(source, convert);
    }
};

} // namespace binding

#define TESK_REFUSE_UNINITIALISED(Type)                                                                            \
    namespace PYBIND11_NAMESPACE {                                                                                 \
    namespace detail {                                                                                             \
    template <>                                                                                                    \
    class type_caster<Type> : public binding::InitialisedCaster<Type>                                              \
    {                                                                                                              \
    };                                                                                                             \
    }                                                                                                              \
    }

#endif
