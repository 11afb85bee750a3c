def pytest_configure(config):
    config.addinivalue_line("markers", "database: reaches a database or Redis (left out of the sanitizer run)")
