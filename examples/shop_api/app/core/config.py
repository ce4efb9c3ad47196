from pydantic import BaseSettings

DEFAULT_PAGE_SIZE = 50


class Settings(BaseSettings):
    app_name: str = "shop"
    database_url: str = "sqlite:///shop.db"


settings = Settings()
