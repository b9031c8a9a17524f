// Beast's separately compiled implementation: the only translation unit that builds it.
#include <boost/beast/src.hpp>
