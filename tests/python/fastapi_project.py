"""Generates a FastAPI project of many routers for scale tests and benchmarks."""
from pathlib import Path

ROUTER = '''\
import requests
from fastapi import APIRouter, BackgroundTasks, Depends

from app.db import get_db
from app.models import Payload{i}

router = APIRouter(prefix="/api/r{i}")


class Repo{i}:
    def save(self, session):
        session.add(self)
        session.commit()


def audit{i}(event):
    requests.post("https://audit.example.com", json={{"event": event}})


@router.get("/", response_model=list[Payload{i}])
def list_r{i}(session=Depends(get_db)):
    return session.query(Payload{i}).all()


@router.post("/")
async def create_r{i}(payload: Payload{i}, tasks: BackgroundTasks, session=Depends(get_db)):
    Repo{i}().save(session)
    tasks.add_task(audit{i}, "created")
    requests.get("https://stock.example.com/{i}")
    session.commit()
    return payload


@router.delete("/{{item_id}}")
async def delete_r{i}(item_id: int, session=Depends(get_db)):
    session.execute("DELETE FROM r{i} WHERE id = :id", {{"id": item_id}})
'''

MODEL = '''
class Payload{i}(BaseModel):
    id: int
    name: str
'''

MAIN_HEAD = '''\
from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
async def health():
    return {"ok": True}
'''

DB = '''\
from sqlalchemy import create_engine
from sqlalchemy.orm import sessionmaker

engine = create_engine("sqlite://")
SessionLocal = sessionmaker(bind=engine)


def get_db():
    session = SessionLocal()
    try:
        yield session
    finally:
        session.close()
'''

ENDPOINTS_PER_ROUTER = 3


def generate(root: Path, routers: int) -> Path:
    """Writes the project under root: `routers` router modules, their models and a main module."""
    (root / "app" / "routers").mkdir(parents=True, exist_ok=True)
    (root / "app" / "__init__.py").write_text("")
    (root / "app" / "routers" / "__init__.py").write_text("")
    (root / "app" / "db.py").write_text(DB)
    models = ["from pydantic import BaseModel\n"]
    main = [MAIN_HEAD]
    for i in range(routers):
        (root / "app" / "routers" / f"r{i}.py").write_text(ROUTER.format(i=i))
        models.append(MODEL.format(i=i))
        main.append(f"from app.routers import r{i}\napp.include_router(r{i}.router)\n")
    (root / "app" / "models.py").write_text("".join(models))
    (root / "app" / "main.py").write_text("".join(main))
    return root
