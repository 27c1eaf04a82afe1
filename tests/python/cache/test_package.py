"""vemo_core.cache: the package root and what importing it loads."""

import textwrap

import pytest

import vemo_core.cache as cache


def test_exports():
    from vemo_core.cache.interface import CacheService
    from vemo_core.cache.redis import RedisCacheService

    assert cache.__all__ == ["CacheService", "RedisCacheService"]
    assert cache.CacheService is CacheService
    assert cache.RedisCacheService is RedisCacheService
    assert cache.__doc__.splitlines()[0] == "Caching Service Modules."
    assert not hasattr(cache, "CacheSettings")


@pytest.mark.parametrize("statement", [
    "import vemo_core.cache",
    "from vemo_core.cache.interface import CacheService",
    "from vemo_core.cache.config import CacheSettings",
])
def test_any_cache_import_loads_the_redis_implementation(run_python, statement):
    code = textwrap.dedent(f"""
        import sys
        {statement}
        print("redis" in sys.modules, "vemo_core.cache.redis" in sys.modules)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_star_import_gives_the_two_classes(run_python):
    result = run_python("from vemo_core.cache import *; print(sorted(k for k in dir() "
                        "if not k.startswith('_')))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['CacheService', 'RedisCacheService']"
