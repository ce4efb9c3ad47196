"""Shop API: a small FastAPI service used as the bundled example project."""
from contextlib import asynccontextmanager

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

from app.api import orders, users
from app.core.config import settings


@asynccontextmanager
async def lifespan(app: FastAPI):
    yield


app = FastAPI(title=settings.app_name, lifespan=lifespan)
app.add_middleware(CORSMiddleware, allow_origins=["*"])
app.include_router(users.router, prefix="/api")
app.include_router(orders.router, prefix="/api")


@app.on_event("startup")
async def warm_caches():
    """Fill caches before the first request."""


@app.get("/health")
def health():
    return {"status": "ok"}
